#pragma once
// Who may use the daemon: root, or a process that has the configured group
// (default "audio") as its group or one of its supplementary groups, as the
// kernel recorded them when it connected. Never everyone: a group that does
// not exist leaves root alone.
//
// Thread: any after construction (immutable).
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/IpcSocket.h"

namespace sonvale::discoveryd {

inline constexpr const char* kDefaultPeerGroup = "audio";

class PeerPolicy {
public:
    // Looks the group up once.
    explicit PeerPolicy(std::string groupName);
    // For tests: the group by number.
    PeerPolicy(std::string groupName, std::optional<gid_t> gid);

    bool allows(const ipc::PeerCredentials& peer) const;

    const std::string& groupName() const { return name; }
    std::optional<gid_t> groupId() const { return gid; }

private:
    std::string name;
    std::optional<gid_t> gid;
};

} // namespace sonvale::discoveryd
