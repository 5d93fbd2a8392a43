/*
 * Checks which peers may use the daemon: uid 0, or a process whose primary or supplementary groups
 * include the configured one. The group is either looked up by name on the host or passed in as a
 * number.
 */
#include "discoveryd/PeerPolicy.h"

#include <gtest/gtest.h>

#include <grp.h>

namespace {

using sonvale::discoveryd::PeerPolicy;

TEST(PeerPolicy, LooksTheGroupUpByName)
{
    const group* root = getgrgid(0);
    ASSERT_NE(root, nullptr);
    const PeerPolicy byName(root->gr_name);
    EXPECT_EQ(byName.groupId(), 0u);
    // An unknown or empty name yields no group id, which differs from the valid id 0 above.
    EXPECT_FALSE(PeerPolicy("sonvale-no-such-group").groupId());
    EXPECT_FALSE(PeerPolicy("").groupId());
}

TEST(PeerPolicy, RootOrAMemberOfTheGroup)
{
    const PeerPolicy policy("audio", 29);
    // With no group resolved, only root gets in.
    const PeerPolicy none("missing", std::nullopt);
    const struct {
        const char* what;
        sonvale::ipc::PeerCredentials peer;
        bool allowed;
        bool allowedWithoutGroup;
    } cases[] = {
        {"root", {1, 0, 0, {}}, true, true},
        {"root in another group", {1, 0, 1000, {1000}}, true, true},
        {"primary group", {1, 1000, 29, {}}, true, false},
        {"supplementary group", {1, 1000, 1000, {4, 29}}, true, false},
        {"neither", {1, 1000, 1000, {4, 24}}, false, false},
        {"nobody", {1, 65534, 65534, {}}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(policy.allows(c.peer), c.allowed) << c.what;
        EXPECT_EQ(none.allows(c.peer), c.allowedWithoutGroup) << c.what;
    }
}

} // namespace
