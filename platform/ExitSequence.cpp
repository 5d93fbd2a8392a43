#include "platform/ExitSequence.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace sonvale::exitsequence {

namespace {

std::atomic<void (*)()> gSequence{nullptr};
std::atomic<bool> gRan{false};
// The process that named the sequence or armed its hooks. A child forked
// from it inherits both, but none of the threads or files the steps end.
std::atomic<pid_t> gOwner{0};

void claimOwner()
{
    pid_t none = 0;
    gOwner.compare_exchange_strong(none, ::getpid());
}

void atExit()
{
    run();
}

} // namespace

void set(void (*sequence)())
{
    claimOwner();
    gSequence.store(sequence);
}

void armAtExit()
{
    claimOwner();
    std::atexit(atExit);
}

bool inOwnProcess()
{
    const pid_t owner = gOwner.load();
    return owner == 0 || owner == ::getpid();
}

void run()
{
    auto* sequence = gSequence.load();
    if (sequence == nullptr || !inOwnProcess() || gRan.exchange(true))
        return;
    sequence();
}

} // namespace sonvale::exitsequence
