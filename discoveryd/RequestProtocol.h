#pragma once
// The daemon's request and reply dictionaries: the four operations, their
// limits, the order in which a request is checked and every refusal text.
//
// A request is a dictionary of at most 5 keys out of "op", "id", "name",
// "port", "txt":
//   hello       op
//   register    op, id, name, port [, txt]
//   update      op, id, txt
//   unregister  op, id
// "id" is 1..1048576 (int64 only), "name" 1..1024 bytes without NUL,
// "port" 1024..65535 (int64 only), "txt" a dictionary of at most 8 short
// strings that must also pass the TXT rules of the rules library; the
// daemon encodes the record itself.
//
// A reply holds "ok" (bool), "version" (int64, always 1) and, for a refusal
// only, "error" (the refusal text).
//
// Pure functions; thread: any.
#include <cstdint>
#include <map>
#include <string>

#include "platform/IpcValue.h"

namespace sonvale::discoveryd {

inline constexpr std::int64_t kProtocolVersion = 1;
inline constexpr std::int64_t kMaxRequestId = 1048576;
inline constexpr std::size_t kMaxOpBytes = 16;
inline constexpr std::size_t kMaxNameBytes = 1024;
inline constexpr std::size_t kMaxTxtEntries = 8;
inline constexpr std::size_t kMaxTxtKeyBytes = 16;

// Values of ParsedRequest::op.
enum Op : std::int32_t { kOpHello = 0, kOpRegister = 1, kOpUpdate = 2, kOpUnregister = 3 };

// "hello", "register", "update", "unregister" (the empty text otherwise).
const char* opName(std::int32_t op);

// A request that passed every check.
struct ParsedRequest {
    std::int32_t op = kOpHello;
    std::int64_t id = 0;
    std::string name;     // sanitised: 1 to 63 bytes
    std::int64_t port = 0;
    std::string txt;      // DNS wire form, at most 400 bytes; empty without "txt"
};

// Checks one message body (null: missing). On success fills `out`; on
// failure `error` holds the refusal text. `out` is reset first either way.
bool parseRequest(const ipc::Value* message, ParsedRequest& out, std::string& error);

// The rules library over std::string.
std::string sanitizeServiceName(const std::string& name);
bool isAllowedTxtKey(const std::string& key);
bool isValidPort(std::int64_t port);

// Builds the TXT record from `entries` in key order. Stops at the first entry
// that fails with `error` set to its text; `record` then holds the entries
// before it.
bool encodeTxt(const std::map<std::string, std::string>& entries, std::string& record, std::string& error);

// The reply to a processed request: accepted (`error` ignored) or refused.
ipc::Value makeReply(bool ok, const std::string& error = {});

} // namespace sonvale::discoveryd
