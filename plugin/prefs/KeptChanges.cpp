#include "plugin/prefs/KeptChanges.h"

#include "platform/ExitSequence.h"
#include "platform/Log.h"

#include <algorithm>
#include <condition_variable>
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
    std::thread worker;
    bool working = false;   // the worker's loop runs
    bool finishing = false; // finishPendingSaves has it
};

Kept& kept()
{
    static Kept& k = *new Kept;
    return k;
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

std::string leftOutProblem(const std::vector<juce::String>& keys)
{
    std::string names;
    for (const auto& key : keys)
        names += (names.empty() ? "" : ", ") + key.toStdString();
    return std::string(keys.size() == 1 ? "with the new value of " : "with the new values of ") + names
           + " it would be larger than 1 MiB, which the next read refuses";
}

// One try at writing what is kept for `path`, and the rule: what was written
// is forgotten (an entry kept again since, with another value, stays for the
// next try); everything else stays kept; a failure, and each key left out,
// is said once (unless `quiet`) until the file is written.
WriteTry tryKept(const std::string& path, bool quiet)
{
    auto& k = kept();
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
void writeKeptLoop()
{
    auto& k = kept();
    std::chrono::milliseconds pause = kFirstRetry;
    for (;;) {
        {
            std::unique_lock lock(k.mu);
            k.wake.wait_for(lock, pause, [&] { return k.finishing; });
            if (k.finishing || k.byPath.empty()) {
                k.working = false;
                return;
            }
        }
        for (const auto& path : keptPaths())
            (void)tryKept(path, false);
        pause = std::min<std::chrono::milliseconds>(pause * 2, kSlowestRetry);
    }
}

// Caller holds kept().mu.
void startWorkerLocked(Kept& k)
{
    if (k.working || k.finishing || k.byPath.empty())
        return;
    if (k.worker.joinable())
        k.worker.join(); // it has left its loop
    // The worker may outlive every instance: the process's exit gives what
    // it keeps a last try and joins it before the statics go.
    static std::once_flag armed;
    std::call_once(armed, [] { exitsequence::armAtExit(); });
    k.working = true;
    k.worker = std::thread(writeKeptLoop);
}

} // namespace

Saved save(const juce::File& file, const Changes& changes)
{
    const std::string path = file.getFullPathName().toStdString();
    auto& k = kept();
    {
        std::lock_guard lock(k.mu);
        auto& entry = k.byPath[path];
        for (const auto& [key, value] : changes)
            entry[key] = value;
    }
    const WriteTry tried = tryKept(path, false);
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
    case Outcome::busy: out.result = SaveResult::waitingForLock; break;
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
    static std::mutex one; // one finish at a time
    std::lock_guard only(one);
    auto& k = kept();
    std::thread worker;
    {
        std::lock_guard lock(k.mu);
        k.finishing = true;
        worker = std::move(k.worker);
    }
    k.wake.notify_all();
    if (worker.joinable())
        worker.join();

    // Only another process's lock is worth waiting for: it is usually let go
    // within moments. A file that cannot be written, or a change that does
    // not fit, stays so however long the exit waits.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool allWritten = true;
    for (;;) {
        bool waiting = false;
        for (const auto& path : keptPaths()) {
            const WriteTry tried = tryKept(path, true);
            std::string problem;
            if (tried.outcome == Outcome::busy) {
                if (std::chrono::steady_clock::now() < deadline) {
                    waiting = true;
                    continue;
                }
                problem = "still locked by another process at exit";
            } else if (tried.outcome == Outcome::failed) {
                problem = tried.problem;
            } else if (!tried.leftOut.empty()) {
                problem = leftOutProblem(tried.leftOut);
            } else {
                continue;
            }
            {
                std::lock_guard lock(k.mu);
                k.byPath.erase(path);
                k.failing.erase(path);
                k.saidLeftOut.erase(path);
            }
            allWritten = false;
            log::writef(log::Level::warning, log::Dest::systemLog,
                        "[Sonvale] changes to the settings file %s were not saved (%s)",
                        log::escaped(path, log::kEscapedErrorBytes).c_str(),
                        log::escaped(problem, log::kEscapedErrorBytes).c_str());
        }
        if (!waiting)
            break;
        std::this_thread::sleep_for(kFirstRetry);
    }

    std::lock_guard lock(k.mu);
    k.finishing = false;
    k.working = false;
    // Kept meanwhile, by a save on another thread.
    startWorkerLocked(k);
    return allWritten;
}

} // namespace sonvale::settingsfile
