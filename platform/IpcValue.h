#pragma once
// The typed values of a daemon message, in place of XPC objects: string,
// int64, uint64, bool, double, nested dictionary and raw data. int64, uint64
// and double stay distinct types (a reader that wants an int64 can tell an
// unsigned number apart). Strings are byte strings: a NUL inside is kept.
//
// A Dictionary keeps its keys in insertion order and holds each key once.
// Keys are byte strings without NUL. Thread: any (plain values).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sonvale::ipc {

class Value;
struct Entry;
using Data = std::vector<std::uint8_t>;

class Dictionary {
public:
    std::size_t size() const;
    bool empty() const;
    void reserve(std::size_t n);

    // The value under `key`, or null.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }

    // Replaces the value of an existing key in place, else appends.
    void set(std::string key, Value value);
    // Appends; false (nothing changed) when the key is already present.
    bool insert(std::string key, Value value);
    // Appends a key the caller has already checked to be new (the decoder,
    // which keeps a hash set of the keys it read: a search per key would
    // make decoding quadratic in the number of keys).
    void appendNew(std::string key, Value value);
    // Removes the key; false when it was absent.
    bool erase(std::string_view key);

    // Entries in insertion order.
    std::vector<Entry>::const_iterator begin() const;
    std::vector<Entry>::const_iterator end() const;

    // Typed reads: null when the key is absent or holds another type.
    const std::string* getString(std::string_view key) const;
    std::optional<std::int64_t> getInt64(std::string_view key) const;
    std::optional<std::uint64_t> getUint64(std::string_view key) const;
    std::optional<bool> getBool(std::string_view key) const;
    std::optional<double> getDouble(std::string_view key) const;
    const Dictionary* getDictionary(std::string_view key) const;
    const Data* getData(std::string_view key) const;

    bool operator==(const Dictionary& other) const;

private:
    std::vector<Entry> entries;
};

enum class Type : std::uint8_t { string = 1, int64, uint64, boolean, float64, dictionary, data };

// Type names for messages and tests: "string", "int64", "uint64", "bool",
// "double", "dictionary", "data".
const char* typeName(Type type);

class Value {
public:
    Value(); // an empty dictionary
    static Value string(std::string text);
    static Value int64(std::int64_t number);
    static Value uint64(std::uint64_t number);
    static Value boolean(bool flag);
    static Value float64(double number);
    static Value dictionary(Dictionary dict);
    static Value data(Data bytes);

    Type type() const;

    // Null (or empty) when the value holds another type.
    const std::string* asString() const;
    std::optional<std::int64_t> asInt64() const;
    std::optional<std::uint64_t> asUint64() const;
    std::optional<bool> asBool() const;
    std::optional<double> asDouble() const;
    const Dictionary* asDictionary() const;
    Dictionary* asDictionary();
    const Data* asData() const;

    // Same type and equal contents (doubles compare bit for bit, so NaN
    // equals the same NaN and 0.0 differs from -0.0).
    bool operator==(const Value& other) const;

private:
    using Storage = std::variant<std::string, std::int64_t, std::uint64_t, bool, double, Dictionary, Data>;
    explicit Value(Storage storage);
    Storage storage;
};

struct Entry {
    std::string key;
    Value value;
};

} // namespace sonvale::ipc
