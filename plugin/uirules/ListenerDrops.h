#pragma once
// Listeners who keep dropping off a live stream, counted on the view's 30 Hz
// tick: a listener count that falls to zero within 60 ticks (2 s) of having
// listeners is a quick drop; three quick drops inside a window of 900 ticks
// (30 s) from the first say so until the window ends or the stream does.
// Thread: the owner's (pure).
namespace sonvale::uirules {

class ListenerDrops {
public:
    // One tick: whether the stream is live and its listener count now.
    void tick(bool streaming, int listeners);
    [[nodiscard]] bool keepDropping() const { return dropping; }

private:
    int quickDrops = 0;
    int windowTicks = 0; // 0: no window open
    int previousListeners = 0;
    int ticksWithListeners = 0;
    bool dropping = false;
};

} // namespace sonvale::uirules
