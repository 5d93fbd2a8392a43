/*
 * Holds the values that daemon messages are made of: a tagged union, and a dictionary that keeps
 * its entries in a plain vector in insertion order. Lookups scan that vector, and the typed
 * getters combine a lookup with a type test, so an absent key and a value of another type give the
 * same empty answer. The position of a type in the variant fixes its Type number, which the codec
 * writes as the type byte. Factories, accessors and type() therefore have to agree on those
 * positions.
 */
#include "platform/IpcValue.h"

#include <cstring>

namespace sonvale::ipc {

// ---- Dictionary ----

std::size_t Dictionary::size() const
{
    return entries.size();
}

bool Dictionary::empty() const
{
    return entries.empty();
}

void Dictionary::reserve(std::size_t n)
{
    entries.reserve(n);
}

// Returns the first match. The pointer leads into the vector, so adding or erasing an entry may
// invalidate it.
const Value* Dictionary::find(std::string_view key) const
{
    for (const auto& e : entries)
        if (e.key == key)
            return &e.value;
    return nullptr;
}

Value* Dictionary::find(std::string_view key)
{
    for (auto& e : entries)
        if (e.key == key)
            return &e.value;
    return nullptr;
}

// Replacing a value keeps the entry's place in the order, which matters because equality compares
// order.
void Dictionary::set(std::string key, Value value)
{
    if (auto* existing = find(key))
        *existing = std::move(value);
    else
        entries.push_back({std::move(key), std::move(value)});
}

// An existing entry stays unchanged and false is returned.
bool Dictionary::insert(std::string key, Value value)
{
    if (find(key))
        return false;
    entries.push_back({std::move(key), std::move(value)});
    return true;
}

// Makes no search, so the caller must know the key is new, as the decoder does from its key set. A
// second entry with the same key would be hidden from find, which stops at the first.
void Dictionary::appendNew(std::string key, Value value)
{
    entries.push_back({std::move(key), std::move(value)});
}

bool Dictionary::erase(std::string_view key)
{
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->key == key) {
            // The later entries move up and keep their order. The erase invalidates `it`, so the
            // loop must end here.
            entries.erase(it);
            return true;
        }
    }
    return false;
}

std::vector<Entry>::const_iterator Dictionary::begin() const
{
    return entries.begin();
}

std::vector<Entry>::const_iterator Dictionary::end() const
{
    return entries.end();
}

const std::string* Dictionary::getString(std::string_view key) const
{
    auto* v = find(key);
    return v ? v->asString() : nullptr;
}

// Types are matched exactly: a number stored as uint64 gives nullopt here, even when it would fit.
std::optional<std::int64_t> Dictionary::getInt64(std::string_view key) const
{
    auto* v = find(key);
    return v ? v->asInt64() : std::nullopt;
}

std::optional<std::uint64_t> Dictionary::getUint64(std::string_view key) const
{
    auto* v = find(key);
    return v ? v->asUint64() : std::nullopt;
}

std::optional<bool> Dictionary::getBool(std::string_view key) const
{
    auto* v = find(key);
    return v ? v->asBool() : std::nullopt;
}

std::optional<double> Dictionary::getDouble(std::string_view key) const
{
    auto* v = find(key);
    return v ? v->asDouble() : std::nullopt;
}

const Dictionary* Dictionary::getDictionary(std::string_view key) const
{
    auto* v = find(key);
    return v ? v->asDictionary() : nullptr;
}

const Data* Dictionary::getData(std::string_view key) const
{
    auto* v = find(key);
    return v ? v->asData() : nullptr;
}

// Order counts: {a: 1, b: 2} and {b: 2, a: 1} are not equal, although every lookup in them gives
// the same result.
bool Dictionary::operator==(const Dictionary& other) const
{
    if (entries.size() != other.entries.size())
        return false;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].key != other.entries[i].key || !(entries[i].value == other.entries[i].value))
            return false;
    return true;
}

// ---- Value ----

const char* typeName(Type type)
{
    switch (type) {
    case Type::string: return "string";
    case Type::int64: return "int64";
    case Type::uint64: return "uint64";
    case Type::boolean: return "bool";
    case Type::float64: return "double";
    case Type::dictionary: return "dictionary";
    case Type::data: return "data";
    }
    return "unknown";
}

// A default Value is an empty dictionary, not a null state, so a Message whose body was never set
// still encodes.
Value::Value() : storage(Dictionary{}) {}
Value::Value(Storage s) : storage(std::move(s)) {}

Value Value::string(std::string text)
{
    // The alternative is chosen by index, so no implicit conversion can pick another one, such as
    // a bool ending up as a number.
    return Value(Storage(std::in_place_index<0>, std::move(text)));
}
Value Value::int64(std::int64_t number)
{
    return Value(Storage(std::in_place_index<1>, number));
}
Value Value::uint64(std::uint64_t number)
{
    return Value(Storage(std::in_place_index<2>, number));
}
Value Value::boolean(bool flag)
{
    return Value(Storage(std::in_place_index<3>, flag));
}
Value Value::float64(double number)
{
    return Value(Storage(std::in_place_index<4>, number));
}
Value Value::dictionary(Dictionary dict)
{
    return Value(Storage(std::in_place_index<5>, std::move(dict)));
}
Value Value::data(Data bytes)
{
    return Value(Storage(std::in_place_index<6>, std::move(bytes)));
}

Type Value::type() const
{
    // Index 0 (string) becomes 1 and index 6 (data) becomes 7. Reordering the variant would change
    // the type bytes in messages.
    return static_cast<Type>(storage.index() + 1);
}

const std::string* Value::asString() const
{
    return std::get_if<0>(&storage);
}
std::optional<std::int64_t> Value::asInt64() const
{
    if (auto* p = std::get_if<1>(&storage))
        return *p;
    return std::nullopt;
}
std::optional<std::uint64_t> Value::asUint64() const
{
    if (auto* p = std::get_if<2>(&storage))
        return *p;
    return std::nullopt;
}
std::optional<bool> Value::asBool() const
{
    if (auto* p = std::get_if<3>(&storage))
        return *p;
    return std::nullopt;
}
std::optional<double> Value::asDouble() const
{
    if (auto* p = std::get_if<4>(&storage))
        return *p;
    return std::nullopt;
}
const Dictionary* Value::asDictionary() const
{
    return std::get_if<5>(&storage);
}
Dictionary* Value::asDictionary()
{
    return std::get_if<5>(&storage);
}
const Data* Value::asData() const
{
    return std::get_if<6>(&storage);
}

bool Value::operator==(const Value& other) const
{
    if (storage.index() != other.storage.index())
        return false;
    // Doubles are compared by their bits: a NaN equals an identical NaN, while 0.0 and -0.0
    // differ. The codec copies the same bits, so a decoded double equals the one encoded. Doubles
    // inside dictionaries come through here too.
    if (auto* a = std::get_if<4>(&storage)) {
        const double b = *std::get_if<4>(&other.storage);
        return std::memcmp(a, &b, sizeof b) == 0;
    }
    return storage == other.storage;
}

} // namespace sonvale::ipc
