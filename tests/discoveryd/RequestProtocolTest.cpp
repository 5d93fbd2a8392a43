/*
 * Checks the boundary between client messages and the daemon: parseRequest turns an untyped
 * dictionary into a ParsedRequest or refuses it with a fixed error text, and makeReply builds the
 * answer. Requests are put together with small value helpers and run through tables, one for
 * refusals and one for accepted messages. Smaller tests cover the TXT encoding, the string
 * helpers, the replies and a round trip through the IPC codec. The expected error texts also fix
 * the order in which the checks run.
 */
#include "discoveryd/RequestProtocol.h"

#include "platform/IpcCodec.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace sonvale::discoveryd;
using sonvale::ipc::Dictionary;
using sonvale::ipc::Value;

using Field = std::pair<std::string, Value>;

// Builds a dictionary value from a braced list, keeping the order in which the test wrote the
// fields.
Value dict(std::initializer_list<Field> fields)
{
    Dictionary d;
    // insert returns false for a key that is already there, so a mistyped fixture fails loudly
    // instead of testing a smaller dictionary. EXPECT is used because ASSERT cannot return from a
    // function that has a result.
    for (const auto& [k, v] : fields)
        EXPECT_TRUE(d.insert(k, v)) << "duplicate key in the fixture: " << k;
    return Value::dictionary(std::move(d));
}

// Takes std::string rather than a C string so that a case can carry an embedded NUL:
// std::string("a\0b", 3) keeps all three bytes, where a bare literal would stop after "a".
Value str(std::string s)
{
    return Value::string(std::move(s));
}

// The signed type matters: ids and ports are accepted only as int64, and the same number sent as
// uint64 is refused.
Value i64(std::int64_t n)
{
    return Value::int64(n);
}

// Exactly eight entries, the largest TXT dictionary allowed by count. The case with nine entries
// starts from this one and adds a single key.
Value txt8(std::string lastValue = "x")
{
    return dict({{"codec", str("opus")}, {"channels", str("2")}, {"sampleRate", str("48000")},
        {"hasPin", str("false")}, {"sessionId", str("s")}, {"a", str("1")}, {"b", str("2")}, {"c", str(lastValue)}});
}

// One message that must be refused, with the exact error text expected.
struct Refusal {
    const char* what;
    std::optional<Value> message; // nullopt: missing
    const char* error;
};

// Many messages break more than one rule, and the expected text shows which check comes first. For
// example, a register with id 0 and no name must report "invalid id", and six unknown keys must
// report "too many keys". Moving a check in the parser can therefore fail cases whose messages are
// still refused.
TEST(RequestProtocol, RefusalsInCheckOrder)
{
    // One byte over the limit for op. At 17 bytes the op counts as missing; at 16 it is read and
    // then refused as unknown.
    const std::string op17(17, 'h');
    // Numeric limits are tested just outside the range: ids 0 and 1048577, ports 1023 and 65536, a
    // name of 1025 bytes. TXT entries are checked in two passes. The first looks at type, length
    // and NUL in visiting order, so an int64 value wins over a disallowed key visited earlier. The
    // second goes by byte order of the keys, where capitals come before small letters: "Zzz"
    // (0x5A) is reported before "sampleRate" (0x73), although it was inserted later.
    const std::vector<Refusal> cases = {
        // 1. the message itself
        {"missing message", std::nullopt, "not a dictionary"},
        {"a string", str("hello"), "not a dictionary"},
        {"an int64", i64(1), "not a dictionary"},
        // 2. six keys, before any key is looked at
        {"six keys", dict({{"op", str("hello")}, {"id", i64(1)}, {"name", str("n")}, {"port", i64(8080)},
                         {"txt", dict({})}, {"extra", i64(1)}}),
            "too many keys"},
        {"six unknown keys", dict({{"a", i64(1)}, {"b", i64(1)}, {"c", i64(1)}, {"d", i64(1)}, {"e", i64(1)}, {"f", i64(1)}}),
            "too many keys"},
        // 3. strangers, in the dictionary's own order
        {"unknown key beside a valid hello", dict({{"op", str("hello")}, {"verbose", Value::boolean(true)}}), "unknown key"},
        {"unknown key before a bad op", dict({{"Op", str("hello")}, {"op", i64(1)}}), "unknown key"},
        {"key differing in case", dict({{"OP", str("hello")}}), "unknown key"},
        // 4. op
        {"empty dictionary", dict({}), "missing op"},
        {"op not a string", dict({{"op", i64(0)}}), "missing op"},
        {"op of 17 bytes", dict({{"op", str(op17)}}), "missing op"},
        {"op with NUL", dict({{"op", str(std::string("hello\0", 6))}}), "missing op"},
        {"op as data", dict({{"op", Value::data({'h', 'i'})}}), "missing op"},
        {"op missing beside an id", dict({{"id", i64(1)}}), "missing op"},
        // 5. hello takes nothing else
        {"hello with id", dict({{"op", str("hello")}, {"id", i64(1)}}), "unexpected key for hello"},
        {"hello with txt", dict({{"op", str("hello")}, {"txt", dict({})}}), "unexpected key for hello"},
        {"hello with a bad name", dict({{"op", str("hello")}, {"name", i64(5)}}), "unexpected key for hello"},
        // 6. op names
        {"HELLO in capitals", dict({{"op", str("HELLO")}}), "unknown op"},
        {"Register", dict({{"op", str("Register")}, {"id", i64(1)}}), "unknown op"},
        {"empty op", dict({{"op", str("")}}), "unknown op"},
        {"op of 16 bytes", dict({{"op", str(std::string(16, 'x'))}}), "unknown op"},
        // 7. id
        {"id missing", dict({{"op", str("unregister")}}), "invalid id"},
        {"id 0", dict({{"op", str("unregister")}, {"id", i64(0)}}), "invalid id"},
        {"id -1", dict({{"op", str("unregister")}, {"id", i64(-1)}}), "invalid id"},
        {"id 1048577", dict({{"op", str("unregister")}, {"id", i64(1048577)}}), "invalid id"},
        {"id as uint64", dict({{"op", str("unregister")}, {"id", Value::uint64(1)}}), "invalid id"},
        {"id as double", dict({{"op", str("unregister")}, {"id", Value::float64(1.0)}}), "invalid id"},
        {"id as string", dict({{"op", str("unregister")}, {"id", str("1")}}), "invalid id"},
        {"id checked before name", dict({{"op", str("register")}, {"id", i64(0)}, {"port", i64(8080)}}), "invalid id"},
        // 8. register
        {"register without name", dict({{"op", str("register")}, {"id", i64(1)}, {"port", i64(8080)}}), "invalid name"},
        {"register with empty name", dict({{"op", str("register")}, {"id", i64(1)}, {"name", str("")}, {"port", i64(8080)}}),
            "invalid name"},
        {"name of 1025 bytes", dict({{"op", str("register")}, {"id", i64(1)}, {"name", str(std::string(1025, 'n'))}, {"port", i64(8080)}}),
            "invalid name"},
        {"name with NUL", dict({{"op", str("register")}, {"id", i64(1)}, {"name", str(std::string("a\0b", 3))}, {"port", i64(8080)}}),
            "invalid name"},
        {"name not a string", dict({{"op", str("register")}, {"id", i64(1)}, {"name", i64(1)}, {"port", i64(8080)}}), "invalid name"},
        {"name checked before port", dict({{"op", str("register")}, {"id", i64(1)}, {"port", i64(1)}}), "invalid name"},
        {"port missing", dict({{"op", str("register")}, {"id", i64(1)}, {"name", str("Mix")}}), "invalid port"},
        {"port 1023", dict({{"op", str("register")}, {"id", i64(1)}, {"name", str("Mix")}, {"port", i64(1023)}}), "invalid port"},
        {"port 65536", dict({{"op", str("register")}, {"id", i64(1)}, {"name", str("Mix")}, {"port", i64(65536)}}), "invalid port"},
        {"port as uint64", dict({{"op", str("register")}, {"id", i64(1)}, {"name", str("Mix")}, {"port", Value::uint64(8080)}}),
            "invalid port"},
        {"port checked before txt", dict({{"op", str("register")}, {"id", i64(1)}, {"name", str("Mix")}, {"port", i64(0)}, {"txt", i64(1)}}),
            "invalid port"},
        // 9. update and unregister
        {"update with name", dict({{"op", str("update")}, {"id", i64(1)}, {"name", str("Mix")}, {"txt", dict({})}}), "unexpected key"},
        {"update with port", dict({{"op", str("update")}, {"id", i64(1)}, {"port", i64(8080)}}), "unexpected key"},
        {"update without txt", dict({{"op", str("update")}, {"id", i64(1)}}), "missing txt"},
        {"unregister with txt", dict({{"op", str("unregister")}, {"id", i64(1)}, {"txt", dict({})}}), "unexpected key"},
        {"unregister with name", dict({{"op", str("unregister")}, {"id", i64(1)}, {"name", str("Mix")}}), "unexpected key"},
        // the TXT reader
        {"txt not a dictionary", dict({{"op", str("update")}, {"id", i64(1)}, {"txt", str("codec=opus")}}),
            "txt must be a dictionary of up to 8 strings"},
        {"txt of 9 entries", dict({{"op", str("update")}, {"id", i64(1)}, {"txt", [] {
              // A lambda run on the spot, since the ninth entry has to be added after the value is
              // built.
              Value v = txt8();
              // asDictionary points into v itself, so the insert changes the value that is
              // returned.
              v.asDictionary()->insert("d", str("4"));
              return v;
          }()}}),
            "txt must be a dictionary of up to 8 strings"},
        {"txt value int64", dict({{"op", str("update")}, {"id", i64(1)}, {"txt", dict({{"codec", i64(1)}})}}),
            "txt entries must be short strings"},
        {"txt key of 17 bytes", dict({{"op", str("update")}, {"id", i64(1)}, {"txt", dict({{std::string(17, 'k'), str("v")}})}}),
            "txt entries must be short strings"},
        {"txt value of 65 bytes", dict({{"op", str("update")}, {"id", i64(1)}, {"txt", dict({{"codec", str(std::string(65, 'v'))}})}}),
            "txt entries must be short strings"},
        {"txt value with NUL", dict({{"op", str("update")}, {"id", i64(1)}, {"txt", dict({{"codec", str(std::string("a\0", 2))}})}}),
            "txt entries must be short strings"},
        {"txt nested dictionary", dict({{"op", str("update")}, {"id", i64(1)}, {"txt", dict({{"codec", dict({})}})}}),
            "txt entries must be short strings"},
        {"Codec with a capital C", dict({{"op", str("update")}, {"id", i64(1)}, {"txt", dict({{"Codec", str("opus")}})}}),
            "txt key not allowed"},
        {"txt empty key", dict({{"op", str("update")}, {"id", i64(1)}, {"txt", dict({{"", str("opus")}})}}), "txt key not allowed"},
        {"txt non-ASCII value", dict({{"op", str("update")}, {"id", i64(1)}, {"txt", dict({{"codec", str("op\xC3\xBCs")}})}}),
            "txt value not printable ASCII"},
        {"txt control byte", dict({{"op", str("update")}, {"id", i64(1)}, {"txt", dict({{"codec", str("op\tus")}})}}),
            "txt value not printable ASCII"},
        {"register txt refused", dict({{"op", str("register")}, {"id", i64(1)}, {"name", str("Mix")}, {"port", i64(8080)}, {"txt", dict({{"pin", str("1")}})}}),
            "txt key not allowed"},
        // The first failure by key order, not by visiting order.
        {"two bad entries: hasPin sorts before sampleRate", dict({{"op", str("update")}, {"id", i64(1)},
            {"txt", dict({{"sampleRate", str(std::string(64, '\x01'))}, {"hasPin", str(std::string(64, '\x02'))}})}}),
            "txt value not printable ASCII"},
        {"disallowed key sorts before a bad value", dict({{"op", str("update")}, {"id", i64(1)},
            {"txt", dict({{"sampleRate", str("\x01")}, {"Zzz", str("1")}})}}),
            "txt key not allowed"},
        // Short-string failures are found in visiting order, before any rule.
        {"bad value visited after a disallowed key", dict({{"op", str("update")}, {"id", i64(1)},
            {"txt", dict({{"Zzz", str("1")}, {"codec", i64(2)}})}}),
            "txt entries must be short strings"},
    };
    for (const auto& c : cases) {
        ParsedRequest out;
        out.id = 99;
        out.name = "stale";
        std::string error;
        // A missing message reaches the parser as a null pointer, which must be refused like any
        // value that is not a dictionary.
        const Value* message = c.message ? &*c.message : nullptr;
        EXPECT_FALSE(parseRequest(message, out, error)) << c.what;
        // error starts empty for each case, so the text can only come from this call.
        EXPECT_EQ(error, c.error) << c.what;
    }
}

// One message that must be accepted, with the request it parses to. The fields of expected are
// listed as op, id, name, port and txt; those an op does not use are expected to be zero or empty.
struct Accepted {
    const char* what;
    Value message;
    ParsedRequest expected;
};

// The counterpart of the refusals: values exactly on the limits pass, and names are cleaned up
// rather than refused.
TEST(RequestProtocol, AcceptedRequests)
{
    // A name may arrive with up to 1024 bytes but is cut to 63; spaces around it are trimmed, and
    // one with nothing usable left becomes "Sonvale". TXT entries are written in key order, each
    // as a length byte followed by key=value: "channels=2" is 10 bytes, hence \x0a, and "hasPin="
    // with an empty value is 7. The literals are split after each escape because a hex escape
    // takes in every hex digit that follows, and the "c" of "channels" is one.
    const std::vector<Accepted> cases = {
        {"hello", dict({{"op", str("hello")}}), {kOpHello, 0, "", 0, ""}},
        {"id 1", dict({{"op", str("unregister")}, {"id", i64(1)}}), {kOpUnregister, 1, "", 0, ""}},
        {"id 1048576", dict({{"op", str("unregister")}, {"id", i64(1048576)}}), {kOpUnregister, 1048576, "", 0, ""}},
        {"register without txt", dict({{"op", str("register")}, {"id", i64(1)}, {"name", str("Mix:8080")}, {"port", i64(8080)}}),
            {kOpRegister, 1, "Mix:8080", 8080, ""}},
        {"register port bounds low", dict({{"op", str("register")}, {"id", i64(2)}, {"name", str("a")}, {"port", i64(1024)}}),
            {kOpRegister, 2, "a", 1024, ""}},
        {"register port bounds high", dict({{"op", str("register")}, {"id", i64(2)}, {"name", str("a")}, {"port", i64(65535)}}),
            {kOpRegister, 2, "a", 65535, ""}},
        {"name of control characters becomes Sonvale", dict({{"op", str("register")}, {"id", i64(1)}, {"name", str("\x01\x02\x03")}, {"port", i64(8080)}}),
            {kOpRegister, 1, "Sonvale", 8080, ""}},
        {"name of 1024 bytes is cut to 63", dict({{"op", str("register")}, {"id", i64(1)}, {"name", str(std::string(1024, 'n'))}, {"port", i64(8080)}}),
            {kOpRegister, 1, std::string(63, 'n'), 8080, ""}},
        {"keys in any order", dict({{"port", i64(9000)}, {"txt", dict({})}, {"name", str(" Live ")}, {"id", i64(3)}, {"op", str("register")}}),
            {kOpRegister, 3, "Live", 9000, ""}},
        {"txt encoded by key order", dict({{"op", str("update")}, {"id", i64(1)}, {"txt", dict({{"codec", str("opus")}, {"channels", str("2")}})}}),
            {kOpUpdate, 1, "", 0, std::string("\x0a" "channels=2" "\x0a" "codec=opus")}},
        {"update with an empty txt", dict({{"op", str("update")}, {"id", i64(1)}, {"txt", dict({})}}), {kOpUpdate, 1, "", 0, ""}},
        {"txt empty value", dict({{"op", str("update")}, {"id", i64(1)}, {"txt", dict({{"hasPin", str("")}})}}),
            {kOpUpdate, 1, "", 0, std::string("\x07" "hasPin=")}},
    };
    for (const auto& c : cases) {
        ParsedRequest out;
        // Left over on purpose: requests without TXT entries expect an empty record, so the parser
        // has to clear what the caller's object held before.
        out.txt = "stale";
        std::string error;
        // ASSERT ends the whole test at the first refused message, since the fields below would
        // mean nothing; the field checks use EXPECT and report every mismatch.
        ASSERT_TRUE(parseRequest(&c.message, out, error)) << c.what << ": " << error;
        EXPECT_EQ(out.op, c.expected.op) << c.what;
        EXPECT_EQ(out.id, c.expected.id) << c.what;
        EXPECT_EQ(out.name, c.expected.name) << c.what;
        EXPECT_EQ(out.port, c.expected.port) << c.what;
        EXPECT_EQ(out.txt, c.expected.txt) << c.what;
    }
}

// All five entries together, given in an order that is not sorted, with a port at 49152 that also
// appears in the name.
TEST(RequestProtocol, FullTxtRecordOfThePlugIn)
{
    const Value message = dict({{"op", str("register")}, {"id", i64(1)}, {"name", str("Final Mix:49152")}, {"port", i64(49152)},
        {"txt", dict({{"codec", str("opus")}, {"channels", str("2")}, {"sampleRate", str("48000")}, {"hasPin", str("false")},
                    {"sessionId", str("0123456789abcdef")}})}});
    ParsedRequest out;
    std::string error;
    ASSERT_TRUE(parseRequest(&message, out, error)) << error;
    // Sorted by key, the entries are 10, 10, 12, 16 and 26 bytes long, which gives the length
    // bytes 0a, 0a, 0c, 10 and 1a. The length covers the key, the equals sign and the value, but
    // not the length byte itself.
    EXPECT_EQ(out.txt, std::string("\x0a" "channels=2" "\x0a" "codec=opus" "\x0c" "hasPin=false" "\x10" "sampleRate=48000"
                                   "\x1a" "sessionId=0123456789abcdef"));
}

// A failed encode leaves a partial record behind, so callers must look at the result before using
// the record.
TEST(RequestProtocol, EncodeTxtKeepsTheEntriesBeforeTheFailure)
{
    std::string record = "stale";
    std::string error;
    // 0x7f is the first byte past printable ASCII. Encoding stops at codec, so the valid hasPin
    // entry after it is never written.
    EXPECT_FALSE(encodeTxt({{"channels", "2"}, {"codec", "\x7f"}, {"hasPin", "false"}}, record, error));
    EXPECT_EQ(error, "txt value not printable ASCII");
    // The old content is gone and only the entry before the failure remains.
    EXPECT_EQ(record, std::string("\x0a" "channels=2"));

    // No entries is a success with an empty record, which also has to wipe the partial one left by
    // the call above.
    EXPECT_TRUE(encodeTxt({}, record, error));
    EXPECT_EQ(record, "");
}

// The single rules behind the parser, called directly with plain strings and numbers. Keys are
// compared with case, so "SessionId" is not "sessionId", and a negative port is refused rather
// than wrapped into range.
TEST(RequestProtocol, StringWrappers)
{
    EXPECT_EQ(sanitizeServiceName("  My Mix  "), "My Mix");
    EXPECT_EQ(sanitizeServiceName(""), "Sonvale");
    EXPECT_TRUE(isAllowedTxtKey("sessionId"));
    EXPECT_FALSE(isAllowedTxtKey("SessionId"));
    EXPECT_TRUE(isValidPort(1024));
    EXPECT_FALSE(isValidPort(-5));
    EXPECT_STREQ(opName(kOpRegister), "register");
    // An op without a name gives an empty string, not null, so the result can be printed as it is.
    EXPECT_STREQ(opName(7), "");
}

// Both kinds of reply carry ok and version; only a refusal adds error.
TEST(RequestProtocol, RepliesCarryVersionOne)
{
    const Value accepted = makeReply(true);
    // This pointer looks into accepted, which has to stay alive while it is used.
    const auto* a = accepted.asDictionary();
    ASSERT_NE(a, nullptr);
    // The exact size catches a stray key in a successful reply, not just a missing one.
    EXPECT_EQ(a->size(), 2u);
    EXPECT_EQ(a->getBool("ok"), true);
    EXPECT_EQ(a->getInt64("version"), 1);
    EXPECT_FALSE(a->contains("error"));

    const Value refused = makeReply(false, "unknown id");
    const auto* r = refused.asDictionary();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->getBool("ok"), false);
    EXPECT_EQ(r->getInt64("version"), 1);
    // getString returns a pointer that is null when the key is absent or not a string, so it is
    // checked before being dereferenced below.
    ASSERT_NE(r->getString("error"), nullptr);
    EXPECT_EQ(*r->getString("error"), "unknown id");
}

// Guards the value types as well as the contents: if the codec brought an int64 back as another
// number type, the parser would refuse the id or the port.
TEST(RequestProtocol, SurvivesTheWire)
{
    // A request as the plug-in sends it, through the codec and back.
    sonvale::ipc::Message m;
    // The message's own id belongs to the envelope and is separate from the "id" in the body,
    // which is 1 here.
    m.id = 7;
    m.wantsReply = true;
    m.body = dict({{"op", str("register")}, {"id", i64(1)}, {"name", str("Mix")}, {"port", i64(8080)}, {"txt", dict({{"codec", str("pcm")}})}});
    auto bytes = sonvale::ipc::encode(m);
    // Stops here on failure, because the bytes are dereferenced on the next line; the same holds
    // for the decoded message.
    ASSERT_TRUE(bytes.ok()) << bytes.error().text;
    auto decoded = sonvale::ipc::decode(*bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text;
    ParsedRequest out;
    std::string error;
    ASSERT_TRUE(parseRequest(&decoded->body, out, error)) << error;
    // "codec=pcm" is 9 bytes, so the record starts with \x09.
    EXPECT_EQ(out.txt, std::string("\x09" "codec=pcm"));
}

} // namespace
