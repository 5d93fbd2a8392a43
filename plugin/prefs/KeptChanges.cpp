#include "plugin/prefs/KeptChanges.h"

#include "platform/ExitSequence.h"
#include "platform/Log.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <new>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace sonvale::settingsfile {
namespace {

// The worker's pauses between tries: short at first, a holder of the lock is
// usually done at once; then twice as long each time up to the slowest, at
// which it goes on for as long as it takes (a host stopped in a debugger, a
// network home gone to sleep, a disk waiting to be cleared).
constexpr auto kFirstRetry = std::chrono::milliseconds(20);
constexpr auto kSlowestRetry = std::chrono::seconds(2);
// The exit's last try as a whole, the wait for another process's lock and a
// write in progress alike.
constexpr auto kExitBound = std::chrono::seconds(2);
// What a last try with a shorter bound still gets for one write.
constexpr auto kOneTry = std::chrono::milliseconds(500);

// By the path the file was opened at. Never destroyed: the worker may still
// run at process exit. `mu` is taken last, never with another lock under it.
struct Kept {
    std::mutex mu;
    std::condition_variable wake;
    std::map<std::string, Changes> byPath;
    // Said once until the file is written: paths whose write failed, and
    // keys left out for size.
    std::set<std::string> failing;
    std::map<std::string, std::set<juce::String>> saidLeftOut;
    // One try per path at a time, from the copy of what is kept to the
    // forgetting of what it wrote: a newer value is never followed into the
    // file by an older copy. Never destroyed.
    std::map<std::string, std::mutex*> writing;
    std::thread worker;
    unsigned generation = 0; // a worker of an older one leaves its loop
    bool working = false;    // the worker's loop runs
    bool finishing = false;  // finishPendingSaves has it
    bool exited = false;     // the exit's last try ran: a later change gets one try, and its line
    pid_t armedIn = 0;       // the process whose exit gives what is kept its last try
    std::mutex finishOne;    // one finishPendingSaves at a time
};

void forgetParentsChanges();

Kept& kept()
{
    static Kept& k = [] () -> Kept& {
        auto* made = new Kept;
        // A forked child's changes are its own: what the parent kept is the
        // parent's to write (a child that only exits writes nothing), and the
        // worker, its wake-up and any try in progress are the parent's
        // threads', which the child has not. A fork waits for `mu`, so the
        // child's copy of what is kept is whole.
        ::pthread_atfork([] { kept().mu.lock(); }, [] { kept().mu.unlock(); }, forgetParentsChanges);
        return *made;
    }();
    return k;
}

void forgetParentsChanges()
{
    auto& k = kept();
    k.byPath.clear();
    k.failing.clear();
    k.saidLeftOut.clear();
    k.writing.clear(); // held perhaps by a thread the child has not: left as they are
    new (&k.worker) std::thread();
    new (&k.wake) std::condition_variable();
    new (&k.finishOne) std::mutex();
    ++k.generation;
    k.working = false;
    k.finishing = false;
    k.exited = false;
    k.mu.unlock();
}

void sayFailure(const std::string& path, const std::string& problem)
{
    log::writef(log::Level::warning, log::Dest::systemLog, "[Sonvale] the settings file %s could not be saved (%s)",
                log::escaped(path, log::kEscapedErrorBytes).c_str(),
                log::escaped(problem, log::kEscapedErrorBytes).c_str());
}

void sayLeftOut(const std::string& path, const juce::String& key)
{
    log::writef(log::Level::warning, log::Dest::systemLog,
                "[Sonvale] the new value of %s is not in the settings file %s yet (with it the file would be larger "
                "than 1 MiB, which the next read refuses): it is kept, and saved once it fits",
                log::escaped(key.toStdString(), log::kEscapedErrorBytes).c_str(),
                log::escaped(path, log::kEscapedErrorBytes).c_str());
}

void sayNotSaved(const std::string& path, const std::string& problem)
{
    log::writef(log::Level::warning, log::Dest::systemLog,
                "[Sonvale] changes to the settings file %s were not saved (%s)",
                log::escaped(path, log::kEscapedErrorBytes).c_str(),
                log::escaped(problem, log::kEscapedErrorBytes).c_str());
}

// The other changes were written: the line names only those that were not.
void sayLeftOutNotSaved(const std::string& path, const std::vector<juce::String>& keys)
{
    std::string names;
    for (const auto& key : keys)
        names += (names.empty() ? "" : ", ") + key.toStdString();
    const bool one = keys.size() == 1;
    log::writef(log::Level::warning, log::Dest::systemLog,
                "[Sonvale] the new %s of %s %s not saved in the settings file %s (with %s the file would be larger "
                "than 1 MiB, which the next read refuses)",
                one ? "value" : "values", log::escaped(names, log::kEscapedErrorBytes).c_str(), one ? "was" : "were",
                log::escaped(path, log::kEscapedErrorBytes).c_str(), one ? "it" : "them");
}

// Gives up what is kept for `path`.
void drop(const std::string& path)
{
    auto& k = kept();
    std::lock_guard lock(k.mu);
    k.byPath.erase(path);
    k.failing.erase(path);
    k.saidLeftOut.erase(path);
}

// After a last try of `path`: what it left kept is dropped with its one line.
// False when nothing was.
bool dropWhatATryLeft(const std::string& path, const WriteTry& tried)
{
    if (tried.outcome == Outcome::written && tried.leftOut.empty())
        return false;
    drop(path);
    if (tried.outcome == Outcome::busy)
        sayNotSaved(path, "still locked by another process at exit");
    else if (tried.outcome == Outcome::failed)
        sayNotSaved(path, tried.problem);
    else
        sayLeftOutNotSaved(path, tried.leftOut);
    return true;
}

// One try at writing what is kept for `path`, and the rule: what was written
// is forgotten (an entry kept again since, with another value, stays for the
// next try); everything else stays kept; a failure, and each key left out,
// is said once (unless `quiet`) until the file is written.
WriteTry tryKept(const std::string& path, bool quiet)
{
    auto& k = kept();
    std::mutex* ordered = nullptr;
    {
        std::lock_guard lock(k.mu);
        auto& one = k.writing[path];
        if (one == nullptr)
            one = new std::mutex;
        ordered = one;
    }
    std::lock_guard inOrder(*ordered);
    Changes tried;
    {
        std::lock_guard lock(k.mu);
        const auto it = k.byPath.find(path);
        if (it == k.byPath.end())
            return { Outcome::written, {}, nullptr, {} };
        tried = it->second;
    }
    WriteTry result = writeChanges(juce::File(juce::String::fromUTF8(path.c_str())), tried);
    bool firstFailure = false;
    std::vector<juce::String> firstLeftOut;
    {
        std::lock_guard lock(k.mu);
        if (result.outcome == Outcome::written) {
            k.failing.erase(path);
            auto& said = k.saidLeftOut[path];
            const std::set<juce::String> leftOut(result.leftOut.begin(), result.leftOut.end());
            if (const auto it = k.byPath.find(path); it != k.byPath.end()) {
                for (const auto& [key, value] : tried) {
                    const auto entry = it->second.find(key);
                    if (leftOut.count(key) == 0 && entry != it->second.end() && entry->second == value) {
                        it->second.erase(entry);
                        said.erase(key);
                    }
                }
                if (it->second.empty())
                    k.byPath.erase(it);
            }
            for (const auto& key : result.leftOut)
                if (said.insert(key).second)
                    firstLeftOut.push_back(key);
            if (said.empty())
                k.saidLeftOut.erase(path);
        } else if (result.outcome == Outcome::failed) {
            firstFailure = k.failing.insert(path).second;
        }
    }
    if (!quiet) {
        if (firstFailure)
            sayFailure(path, result.problem);
        for (const auto& key : firstLeftOut)
            sayLeftOut(path, key);
    }
    return result;
}

std::vector<std::string> keptPaths()
{
    auto& k = kept();
    std::lock_guard lock(k.mu);
    std::vector<std::string> paths;
    for (const auto& [path, changes] : k.byPath)
        paths.push_back(path);
    return paths;
}

// The worker: tries what is kept on a slowing schedule, for as long as it
// takes; only the process's exit ends it with changes still kept.
void writeKeptLoop(unsigned generation)
{
    auto& k = kept();
    std::chrono::milliseconds pause = kFirstRetry;
    const auto stale = [&] { return k.generation != generation; };
    for (;;) {
        {
            std::unique_lock lock(k.mu);
            k.wake.wait_for(lock, pause, stale);
            if (stale())
                return; // finishPendingSaves has what is kept now
            if (k.byPath.empty()) {
                k.working = false;
                return;
            }
        }
        for (const auto& path : keptPaths()) {
            {
                std::lock_guard lock(k.mu);
                if (stale())
                    return;
            }
            (void)tryKept(path, false);
        }
        pause = std::min<std::chrono::milliseconds>(pause * 2, kSlowestRetry);
    }
}

void lastTryInChild();

// Caller holds kept().mu.
void startWorkerLocked(Kept& k)
{
    if (k.working || k.finishing || k.exited || k.byPath.empty())
        return;
    if (k.worker.joinable())
        k.worker.join(); // it has left its loop
    // The worker may outlive every instance: the process's exit gives what
    // it keeps a last try and joins it before the statics go. A forked
    // child runs none of the plug-in's exit: its own changes get a hook of
    // their own.
    if (const pid_t self = ::getpid(); k.armedIn != self) {
        k.armedIn = self;
        if (exitsequence::inOwnProcess())
            exitsequence::armAtExit();
        else
            std::atexit(lastTryInChild);
    }
    k.working = true;
    k.worker = std::thread(writeKeptLoop, k.generation);
}

void lastTryInChild()
{
    auto& k = kept();
    {
        std::lock_guard lock(k.mu);
        if (k.armedIn != ::getpid())
            return; // a grandchild's copy of its parent's hook
    }
    lastTryAtExit();
}

// A last try, run on a thread of its own so that the caller can leave it
// when its time is up, a write in progress and all.
struct LastTry {
    std::mutex mu;
    std::condition_variable ended;
    bool done = false;
    bool abandoned = false;  // the caller has said what is still kept
    bool allWritten = true;
    std::set<std::string> busy; // paths another process's lock held at their last try
};

void runLastTry(LastTry& last, std::chrono::steady_clock::time_point lockDeadline)
{
    // Only another process's lock is worth waiting for: it is usually let go
    // within moments. A file that cannot be written, or a change that does
    // not fit, stays so however long the exit waits.
    for (;;) {
        bool waiting = false;
        for (const auto& path : keptPaths()) {
            const WriteTry tried = tryKept(path, true);
            std::lock_guard lock(last.mu);
            if (last.abandoned)
                return;
            if (tried.outcome == Outcome::busy && std::chrono::steady_clock::now() < lockDeadline) {
                last.busy.insert(path);
                waiting = true;
                continue;
            }
            last.busy.erase(path);
            if (dropWhatATryLeft(path, tried))
                last.allWritten = false;
        }
        if (!waiting)
            break;
        std::this_thread::sleep_for(kFirstRetry);
    }
    std::lock_guard lock(last.mu);
    last.done = true;
    last.ended.notify_all();
}

} // namespace

Saved save(const juce::File& file, const Changes& changes)
{
    const std::string path = file.getFullPathName().toStdString();
    auto& k = kept();
    bool exited = false;
    {
        std::lock_guard lock(k.mu);
        auto& entry = k.byPath[path];
        for (const auto& [key, value] : changes)
            entry[key] = value;
        exited = k.exited;
    }
    // Made after the exit's last try (a host's exit handler that runs after
    // the plug-in's): one try, and what it does not write is said at once.
    const WriteTry tried = tryKept(path, exited);
    if (exited)
        (void)dropWhatATryLeft(path, tried);
    {
        std::lock_guard lock(k.mu);
        startWorkerLocked(k);
    }
    Saved out;
    switch (tried.outcome) {
    case Outcome::written: {
        const bool ownLeftOut = std::any_of(tried.leftOut.begin(), tried.leftOut.end(),
                                            [&](const juce::String& key) { return changes.count(key) != 0; });
        out.result = ownLeftOut ? SaveResult::notWritten : SaveResult::written;
        out.values = withKept(path, tried.values);
        break;
    }
    case Outcome::busy: out.result = exited ? SaveResult::notWritten : SaveResult::waitingForLock; break;
    case Outcome::failed: out.result = SaveResult::notWritten; break;
    }
    return out;
}

std::shared_ptr<const Values> withKept(const std::string& path, std::shared_ptr<const Values> values)
{
    auto& k = kept();
    std::lock_guard lock(k.mu);
    const auto it = k.byPath.find(path);
    if (it == k.byPath.end())
        return values;
    auto out = std::make_shared<Values>(*values);
    makeChanges(*out, it->second);
    return out;
}

bool finishPendingSaves(std::chrono::milliseconds bound)
{
    auto& k = kept();
    std::lock_guard only(k.finishOne);
    const auto start = std::chrono::steady_clock::now();
    const auto lockDeadline = start + bound;
    const auto giveUp = start + std::max<std::chrono::milliseconds>(bound, kOneTry);
    std::thread worker;
    {
        std::lock_guard lock(k.mu);
        k.finishing = true;
        ++k.generation;
        worker = std::move(k.worker);
    }
    k.wake.notify_all();

    // The worker ends after the try it is in, which is part of this one.
    auto last = std::make_shared<LastTry>();
    std::thread trying([last, lockDeadline, worker = std::move(worker)]() mutable {
        if (worker.joinable())
            worker.join();
        runLastTry(*last, lockDeadline);
    });
    bool allWritten = true;
    {
        std::unique_lock lock(last->mu);
        if (last->ended.wait_until(lock, giveUp, [&] { return last->done; })) {
            allWritten = last->allWritten;
        } else {
            // A write still in progress (a disk or a network home that
            // stalls) is left to finish or not as the process ends; what is
            // still kept is said not saved now.
            last->abandoned = true;
            for (const auto& path : keptPaths()) {
                drop(path);
                sayNotSaved(path, last->busy.count(path) != 0 ? "still locked by another process at exit"
                                                              : "the last try at exit did not end in time");
            }
            allWritten = false;
        }
    }
    if (last->abandoned)
        trying.detach();
    else
        trying.join();

    std::lock_guard lock(k.mu);
    k.finishing = false;
    k.working = false;
    // Kept meanwhile, by a save on another thread.
    startWorkerLocked(k);
    return allWritten;
}

void lastTryAtExit()
{
    auto& k = kept();
    {
        std::lock_guard lock(k.mu);
        k.exited = true;
    }
    (void)finishPendingSaves(kExitBound);
}

} // namespace sonvale::settingsfile
