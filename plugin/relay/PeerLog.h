#pragma once
// Log lines the relay causes, limited per kind: a relay sending small
// messages in a loop must not grow the host's log without bound. Each kind
// has its own bucket (a burst, then a steady rate; see helper::LineLimit);
// the first line let through after some were held back is preceded by one
// "[Sonvale] relay: N <kind> lines suppressed" line. Texts from the relay in
// these lines still go through forLog.
// Thread: any.
#include "helper/LineLimit.h"
#include "platform/Log.h"

#include <cstddef>
#include <string_view>

namespace sonvale::relaymsg {

enum class PeerLine : std::size_t {
    unknownType, // an unknown type, or a handshake answer after the handshake
    lateError,
    serverRestarting,
    listenerRefused,
    talkbackRequest,
    talkbackEnded,
    lanUnreachable,
    lanRetry,
    unreadable,
    count
};

const char* peerLineName(PeerLine kind);

class PeerLog {
public:
    PeerLog();
    void write(PeerLine kind, log::Level level, std::string_view line);

private:
    helper::LineLimit limit;
};

} // namespace sonvale::relaymsg
