/*
 * Socket callbacks store what arrives under one mutex and signal one condition variable, while the
 * test thread blocks in the wait methods until its condition holds or five seconds pass. The
 * constructor installs every callback before it opens the socket, so no early event is missed.
 * Texts and counts pile up over the phone's whole life, so a wait also succeeds on something that
 * came before it was called.
 */
#pragma once
// A phone for C++ tests of the LAN server: a real WebSocket client on
// loopback that records every text message and counts binary ones.
#include "core/websocket/WebSocket.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace sonvale {

using namespace std::chrono_literals;

// A phone: records every text message and counts binary ones.
class Phone {
public:
    // keepFrames: also keep every binary message for takeBinaries().
    explicit Phone(std::uint16_t port, bool keepFrames = false) : keepBinaries(keepFrames)
    {
        ws->onMessage(
            [this](rtc::binary data) {
                std::lock_guard lock(mutex);
                if (keepBinaries)
                    frames.push_back(std::move(data));
                // Counted under the lock although atomic: otherwise the notify could fall between
                // a waiter's check and its sleep and be lost.
                binaries.fetch_add(1);
                changed.notify_all();
            },
            [this](std::string text) {
                std::lock_guard lock(mutex);
                texts.push_back(std::move(text));
                changed.notify_all();
            });
        ws->onOpen([this] {
            std::lock_guard lock(mutex);
            opened = true;
            changed.notify_all();
        });
        ws->onClosed([this] {
            std::lock_guard lock(mutex);
            closed = true;
            changed.notify_all();
        });
        ws->open("ws://127.0.0.1:" + std::to_string(port) + "/ws");
    }
    // The callbacks capture this, and ws, declared first, is destroyed after the mutex and the
    // vectors, so they are detached before closing.
    ~Phone() { ws->resetCallbacks(); ws->close(); }

    bool waitOpen()
    {
        std::unique_lock lock(mutex);
        // A close also ends the wait, so a refused connection need not use up the five seconds;
        // opened then decides the result.
        return changed.wait_for(lock, 5s, [&] { return opened || closed; }) && opened;
    }
    bool waitFor(const std::string& fragment)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] {
            for (const auto& t : texts)
                if (t.find(fragment) != std::string::npos)
                    return true;
            return false;
        });
    }
    // Whether a text containing `fragment` has arrived by now (no waiting).
    bool received(const std::string& fragment)
    {
        std::lock_guard lock(mutex);
        for (const auto& t : texts)
            if (t.find(fragment) != std::string::npos)
                return true;
        return false;
    }
    bool waitClosed()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return closed; });
    }
    void send(const std::string& text)
    {
        // A failed send is dropped here; a test notices it by the reply that never comes.
        try {
            ws->send(text);
        } catch (...) {
        }
    }
    bool join()
    {
        send(R"({"type":"join_session","sessionId":"default"})");
        return waitFor("listener_count");
    }

    std::vector<rtc::binary> takeBinaries()
    {
        std::lock_guard lock(mutex);
        // Hands over the kept frames without resetting binaries, so waitBinaries still counts from
        // construction.
        return std::move(frames);
    }
    bool waitBinaries(int count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return binaries.load() >= count; });
    }

    std::shared_ptr<rtc::WebSocket> ws = std::make_shared<rtc::WebSocket>();
    std::atomic<int> binaries{0};
    const bool keepBinaries;

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> texts;
    std::vector<rtc::binary> frames;
    bool opened = false;
    bool closed = false;
};

} // namespace sonvale
