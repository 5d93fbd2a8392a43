#pragma once
// A value or an error, for calls at system edges (sockets, codecs, daemons).
// The error keeps the system's number (errno, a DNS-SD code, or 0 when there
// is none) and a readable text. Thread: any (a plain value).
#include <string>
#include <utility>
#include <variant>

namespace sonvale {

struct Error {
    int code = 0;
    std::string text;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state(std::move(value)) {}
    Result(Error error) : state(std::move(error)) {}

    bool ok() const { return state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() { return std::get<0>(state); }
    const T& value() const { return std::get<0>(state); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(state); }

private:
    std::variant<T, Error> state;
};

// For calls that return nothing but may fail.
struct Ok {};
using Status = Result<Ok>;

} // namespace sonvale
