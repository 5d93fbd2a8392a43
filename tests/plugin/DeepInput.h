#pragma once
// For tests of deeply nested input: the input, and a stack as small as a
// host's scanning thread may have.
#include <pthread.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string>

// `s` `n` times over.
inline std::string repeat(const std::string& s, int n)
{
    std::string out;
    out.reserve(s.size() * static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

inline constexpr std::size_t kSmallStackBytes = 256 * 1024;

// Runs `work` on a thread of its own with a small stack, as hosts scan and
// load plug-ins on threads with far less than the main thread's 8 MiB: what
// recurses per byte of input overflows it and ends the test process.
inline void runOnSmallStack(const std::function<void()>& work)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kSmallStackBytes);
    pthread_t thread;
    auto* call = new std::function<void()>(work);
    const int started = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            auto* f = static_cast<std::function<void()>*>(arg);
            (*f)();
            delete f;
            return nullptr;
        },
        call);
    pthread_attr_destroy(&attr);
    if (started != 0)
        std::abort();
    pthread_join(thread, nullptr);
}
