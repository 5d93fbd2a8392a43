/*
 * Checks a client's message and turns it into a ParsedRequest, and builds the replies.
 * parseRequest goes from the outside in: the dictionary and its keys, the op, the id, then the
 * keys that this op needs or forbids. The first failure sets the error text and returns false.
 * Rules for names, ports and TXT entries come from the helper functions, which the wrappers at the
 * end adapt to std::string.
 */
#include "discoveryd/RequestProtocol.h"

#include "helper/Port.h"
#include "helper/ServiceName.h"
#include "helper/TxtRecord.h"

#include <string_view>

namespace sonvale::discoveryd {

namespace {

constexpr std::string_view kKnownKeys[] = {"op", "id", "name", "port", "txt"};
// Must match the length of kKnownKeys; a larger dictionary is refused before any key is compared.
constexpr std::size_t kMaxKeys = 5;

bool isKnownKey(std::string_view key)
{
    for (const auto k : kKnownKeys)
        if (key == k)
            return true;
    return false;
}

// A string of at most `maxBytes` bytes without NUL.
const std::string* readString(const ipc::Dictionary& dict, std::string_view key, std::size_t maxBytes)
{
    const std::string* s = dict.getString(key);
    // The limit counts bytes, not characters. Callers get null for each kind of refusal and so
    // report a single error text for all of them.
    if (s == nullptr || s->size() > maxBytes || s->find('\0') != std::string::npos)
        return nullptr;
    return s;
}

// int64 only: an unsigned number or a double is not an id or a port.
std::optional<std::int64_t> readInt64(const ipc::Dictionary& dict, std::string_view key)
{
    return dict.getInt64(key);
}

bool readTxt(const ipc::Value& value, std::string& record, std::string& error)
{
    const ipc::Dictionary* dict = value.asDictionary();
    if (dict == nullptr || dict->size() > kMaxTxtEntries) {
        error = "txt must be a dictionary of up to 8 strings";
        return false;
    }
    std::map<std::string, std::string> entries;
    for (const auto& entry : *dict) {
        const std::string* text = entry.value.asString();
        // Sizes are checked before anything is copied, which bounds the memory one request can
        // take here.
        if (entry.key.size() > kMaxTxtKeyBytes || text == nullptr || text->size() > helper::kMaxTxtValueBytes
            || text->find('\0') != std::string::npos) {
            error = "txt entries must be short strings";
            return false;
        }
        // The map sorts by key, so the record does not depend on the order in which the client
        // sent its entries.
        entries.emplace(entry.key, *text);
    }
    return encodeTxt(entries, record, error);
}

} // namespace

const char* opName(std::int32_t op)
{
    switch (op) {
    case kOpHello: return "hello";
    case kOpRegister: return "register";
    case kOpUpdate: return "update";
    case kOpUnregister: return "unregister";
    }
    // Reached for any value outside the four ops, so the result is never null.
    return "";
}

bool parseRequest(const ipc::Value* message, ParsedRequest& out, std::string& error)
{
    // Clears whatever an earlier request left. After a failure op and id may already be set, so
    // out counts only when this returns true.
    out = ParsedRequest{};
    const ipc::Dictionary* dict = message != nullptr ? message->asDictionary() : nullptr;
    if (dict == nullptr) {
        error = "not a dictionary";
        return false;
    }
    if (dict->size() > kMaxKeys) {
        error = "too many keys";
        return false;
    }
    for (const auto& entry : *dict) {
        if (!isKnownKey(entry.key)) {
            error = "unknown key";
            return false;
        }
    }

    const std::string* op = readString(*dict, "op", kMaxOpBytes);
    if (op == nullptr) {
        error = "missing op";
        return false;
    }
    const bool hasId = dict->contains("id");
    const bool hasName = dict->contains("name");
    const bool hasPort = dict->contains("port");
    const bool hasTxt = dict->contains("txt");
    // Returns before the id check: a hello carries no id, and sending one is an error.
    if (*op == "hello") {
        if (hasId || hasName || hasPort || hasTxt) {
            error = "unexpected key for hello";
            return false;
        }
        out.op = kOpHello;
        return true;
    }
    if (*op == "register")
        out.op = kOpRegister;
    else if (*op == "update")
        out.op = kOpUpdate;
    else if (*op == "unregister")
        out.op = kOpUnregister;
    else {
        error = "unknown op";
        return false;
    }

    const auto id = readInt64(*dict, "id");
    // A missing id gives an empty optional and fails here like one out of range; 0 and negative
    // numbers are refused.
    if (!id || *id < 1 || *id > kMaxRequestId) {
        error = "invalid id";
        return false;
    }
    out.id = *id;

    if (out.op == kOpRegister) {
        const std::string* name = readString(*dict, "name", kMaxNameBytes);
        if (name == nullptr || name->empty()) {
            error = "invalid name";
            return false;
        }
        const auto port = readInt64(*dict, "port");
        if (!port || !isValidPort(*port)) {
            error = "invalid port";
            return false;
        }
        // The checks above apply to the name as sent; what is stored is its sanitised form.
        out.name = sanitizeServiceName(*name);
        out.port = *port;
        // A register may leave txt out, and out.txt then keeps its default. The hasTxt test also
        // guards the dereference of find.
        if (hasTxt && !readTxt(*dict->find("txt"), out.txt, error))
            return false;
        return true;
    }

    // Only update and unregister get this far. Presence alone is tested, so these keys are refused
    // whatever their values are.
    if (hasName || hasPort) {
        error = "unexpected key";
        return false;
    }
    if (out.op == kOpUpdate) {
        if (!hasTxt) {
            error = "missing txt";
            return false;
        }
        return readTxt(*dict->find("txt"), out.txt, error);
    }
    // An unregister consists of op and id alone.
    if (hasTxt) {
        error = "unexpected key";
        return false;
    }
    return true;
}

std::string sanitizeServiceName(const std::string& name)
{
    char buffer[helper::kMaxServiceNameBytes];
    // The returned count marks the end of the name; the buffer is not read as a terminated string.
    const std::size_t n = helper::sanitizeServiceName(name.data(), name.size(), buffer);
    return std::string(buffer, n);
}

bool isAllowedTxtKey(const std::string& key)
{
    return helper::isAllowedTxtKey(key.data(), key.size());
}

bool isValidPort(std::int64_t port)
{
    return helper::isValidPort(port);
}

bool encodeTxt(const std::map<std::string, std::string>& entries, std::string& record, std::string& error)
{
    record.clear();
    char buffer[helper::kMaxTxtRecordBytes];
    // Carries the write position from one entry to the next; with no entries it stays 0 and the
    // record is empty.
    std::size_t length = 0;
    for (const auto& [key, value] : entries) {
        const helper::TxtError e
            = helper::appendTxtEntry(key.data(), key.size(), value.data(), value.size(), buffer, length);
        if (e != helper::TxtError::Ok) {
            // The record is filled on failure too, so callers must go by the return value and not
            // by whether it is empty.
            record.assign(buffer, length);
            error = helper::txtErrorText(e);
            return false;
        }
    }
    record.assign(buffer, length);
    return true;
}

ipc::Value makeReply(bool ok, const std::string& error)
{
    ipc::Dictionary reply;
    reply.insert("ok", ipc::Value::boolean(ok));
    reply.insert("version", ipc::Value::int64(kProtocolVersion));
    // A successful reply has no error key, and the error argument is then ignored.
    if (!ok)
        reply.insert("error", ipc::Value::string(error));
    return ipc::Value::dictionary(std::move(reply));
}

} // namespace sonvale::discoveryd
