#include "platform/ExitSequence.h"

#include <atomic>
#include <cstdlib>

namespace sonvale::exitsequence {

namespace {

std::atomic<void (*)()> gSequence{nullptr};
std::atomic<bool> gRan{false};

void atExit()
{
    run();
}

} // namespace

void set(void (*sequence)())
{
    gSequence.store(sequence);
}

void armAtExit()
{
    std::atexit(atExit);
}

void run()
{
    auto* sequence = gSequence.load();
    if (sequence == nullptr || gRan.exchange(true))
        return;
    sequence();
}

} // namespace sonvale::exitsequence
