#pragma once
// What a call of the companion service's client came to, and the texts that
// stand for it in failure reasons, logs and the status class. Kept below the
// client so the status class reads the same names.
// Pure; any thread.
#include <cstdint>
#include <string_view>

namespace sonvale::netsvc::client {

enum class Outcome : std::uint8_t {
    ok = 0,
    notInstalled = 1,
    disabled = 2,
    queryFailed = 3,
    startNotAllowed = 4,
    startFailed = 5,
    pipeNotReady = 6,
    notTheService = 7,
    pipeIo = 8,
    replyRefused = 9,
    versionMismatch = 10,
    requestRefused = 11,
};

// "service not installed" and so on; "unknown" beyond requestRefused.
const char* outcomeText(Outcome outcome);
bool outcomeIsTransient(Outcome outcome);
// The outcome whose text `text` is exactly; ok when none is (and for "ok").
Outcome outcomeOfText(std::string_view text);

} // namespace sonvale::netsvc::client
