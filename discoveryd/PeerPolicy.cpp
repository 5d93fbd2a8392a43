/*
 * Resolves a group name to its id once, then compares the credentials of each peer with that
 * stored id.
 */
#include "discoveryd/PeerPolicy.h"

#include <grp.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace sonvale::discoveryd {

namespace {

std::optional<gid_t> lookUpGroup(const std::string& name)
{
    if (name.empty())
        return std::nullopt;
    std::vector<char> buffer(4096);
    for (;;) {
        group entry {};
        group* found = nullptr;
        const int rc = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        // The buffer doubles from 4096 bytes up to 1 MiB; if that is still too small, the group
        // counts as not found.
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr)
            return std::nullopt;
        return found->gr_gid;
    }
}

} // namespace

// The lookup reads the member name, since groupName has been moved from by then; name must stay
// declared before gid.
PeerPolicy::PeerPolicy(std::string groupName) : name(std::move(groupName)), gid(lookUpGroup(name)) {}

PeerPolicy::PeerPolicy(std::string groupName, std::optional<gid_t> groupId) : name(std::move(groupName)), gid(groupId) {}

bool PeerPolicy::allows(const ipc::PeerCredentials& peer) const
{
    if (peer.uid == 0)
        return true;
    if (!gid)
        return false;
    return peer.gid == *gid || std::find(peer.groups.begin(), peer.groups.end(), *gid) != peer.groups.end();
}

} // namespace sonvale::discoveryd
