#pragma once
// Whether the relay's minimum-version requirement asks the running plug-in to
// update for Remote, and which words say so: with the cutoff date while it
// has not passed, else that the version is too old.
// Thread: any.
#include "plugin/relay/MinVersion.h"

#include <cstdint>
#include <string>

namespace sonvale::uirules {

enum class UpdateMessage {
    None,         // no requirement, an unreadable version, or new enough
    BeforeCutoff, // too old; Remote stops on the cutoff date
    TooOld,       // too old; no cutoff, or it has passed
};

struct UpdateNeed {
    UpdateMessage message = UpdateMessage::None;
    std::string version;         // the running version, for "{version}"
    std::int64_t cutoffUnix = 0; // for "{date}" with BeforeCutoff

    [[nodiscard]] bool needed() const { return message != UpdateMessage::None; }
    [[nodiscard]] bool deadline() const { return message == UpdateMessage::BeforeCutoff; }
    bool operator==(const UpdateNeed&) const = default;
};

[[nodiscard]] UpdateNeed updateNeed(const minversion::Requirement& requirement, const std::string& runningVersion,
                                    long long nowSeconds);

} // namespace sonvale::uirules
