#include "plugin/prefs/SettingsFile.h"
#include "plugin/prefs/SettingsXml.h"

#include "platform/ExitSequence.h"
#include "platform/Log.h"
#include "platform/SmallFile.h"
#include "platform/UserFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sonvale::settingsfile {
namespace {

// Never destroyed: the worker of kept changes may run at process exit.
std::mutex& fileMutex()
{
    static std::mutex& m = *new std::mutex;
    return m;
}

// What one file last held, so that a read of an unchanged file parses
// nothing. "racy": the file changed so recently that a further change within
// the file system's timestamp granularity could keep the same identity; its
// bytes are then compared at the next open.
struct Parsed {
    bool exists = false;
    bool readable = true; // false: a regular file that is no settings file
    std::string problem;  // why, when not readable
    platform::FileIdentity identity;
    bool racy = false;
    std::string bytes;
    std::shared_ptr<const Settings::Values> values = std::make_shared<const Settings::Values>();
};

struct Cache {
    std::mutex mu;
    std::map<std::string, Parsed> byPath;
    // Paths reported as unreadable, so the many readers of one broken file
    // add a single line.
    std::set<std::string> reported;
};

// Never destroyed: a worker finishing at process exit may still save.
Cache& cache()
{
    static Cache& c = *new Cache;
    return c;
}

bool changedRecently(const platform::FileIdentity& id)
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return id.modified.tv_sec + 2 >= now.tv_sec;
}

std::string folderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The file a chain of links at `path` ends at (existing or not): a save
// replaces that file, so the links stay. Empty when the chain loops.
std::string linkTarget(std::string path)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
            return {};
        target.resize(static_cast<std::size_t>(n));
        path = target[0] == '/' ? target : folderOf(path) + "/" + target;
    }
    return {};
}

bool writeAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes `bytes` as the file `target`: whole, through a temporary file
// beside it renamed over it, so no reader ever sees half a file. Its folder
// must exist. `problem` says why not.
bool replaceFile(const std::string& target, const std::string& bytes, std::string& problem)
{
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        problem = "not a regular file"; // never replace what is not a settings file
        return false;
    }
    static std::atomic<unsigned> serial{0};
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        problem = std::strerror(errno);
        return false;
    }
    errno = 0;
    bool ok = writeAll(fd, bytes);
    if (ok && exists)
        ok = ::fchmod(fd, existing.st_mode & 07777) == 0;
    int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok)
        ok = false, error = errno;
    if (ok && ::rename(temporary.c_str(), target.c_str()) != 0)
        ok = false, error = errno;
    if (!ok) {
        problem = error != 0 ? std::strerror(error) : "the disk took no more";
        ::unlink(temporary.c_str());
    }
    return ok;
}

std::string nameOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The lock between processes for saves of `target`: `flock` on a file beside
// it (never removed: a lock file removed while another process waits on it
// would let two saves in at once), tried once and never waited for. -1 when
// not had: `busy` when another holder has it, else `problem` says why.
int tryLockBeside(const std::string& target, bool& busy, std::string& problem)
{
    busy = false;
    const std::string path = folderOf(target) + "/." + nameOf(target) + ".lock";
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0644);
    // One left by another user (a host once run with sudo), or on a
    // read-only disk: flock needs no write access here. When there is none,
    // the reason is why it could not be made.
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
        const int refused = errno;
        fd = ::open(path.c_str(), O_RDONLY | kFlags);
        if (fd < 0 && errno == ENOENT)
            errno = refused;
    }
    if (fd < 0) {
        problem = std::string("its lock file: ") + std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        problem = "its lock file is not a regular file";
        return -1;
    }
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return fd;
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            busy = true;
        else
            problem = std::string("its lock file: ") + std::strerror(errno);
        break;
    }
    ::close(fd);
    return -1;
}

// "<pid>-<n>", the tail of a temporary's name that replaceFile gives it.
bool temporaryPid(std::string_view tail, pid_t& pid)
{
    const auto dash = tail.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash > 9 || dash + 1 == tail.size() || tail.size() - dash - 1 > 10)
        return false;
    for (std::size_t i = 0; i < tail.size(); ++i)
        if (i != dash && (tail[i] < '0' || tail[i] > '9'))
            return false;
    pid = 0;
    for (std::size_t i = 0; i < dash; ++i)
        pid = pid * 10 + (tail[i] - '0');
    return pid > 0;
}

// Older than this, a temporary is no save in progress whatever its pid says
// (the pid may have been given to another process since).
constexpr time_t kStaleTemporarySeconds = 10 * 60;

// Removes the temporaries of saves of `target` that were killed mid-write:
// those of processes that are gone, and old ones. Called under the lock
// between processes, so no save of ours is writing one meanwhile; a fresh one
// of a live process (a version without the lock) stays.
void removeLeftovers(const std::string& target)
{
    const std::string prefix = nameOf(target) + ".tmp-";
    DIR* dir = ::opendir(folderOf(target).c_str());
    if (dir == nullptr)
        return;
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        pid_t pid = 0;
        if (name.substr(0, prefix.size()) != prefix || !temporaryPid(name.substr(prefix.size()), pid))
            continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        const bool gone = ::kill(pid, 0) != 0 && errno == ESRCH;
        const bool old = st.st_mtim.tv_sec + kStaleTemporarySeconds < now.tv_sec;
        if (gone || old)
            ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
    ::closedir(dir);
}

void reportSaveFailure(const std::string& path, const std::string& problem)
{
    log::writef(log::Level::warning, log::Dest::systemLog,
                "[Sonvale] the settings file %s could not be saved (%s)",
                log::escaped(path, log::kEscapedErrorBytes).c_str(),
                log::escaped(problem, log::kEscapedErrorBytes).c_str());
}

using Changes = std::map<juce::String, std::optional<juce::String>>;

void makeChanges(Values& values, const Changes& changes)
{
    for (const auto& [key, value] : changes) {
        if (value.has_value())
            values[key] = *value;
        else
            values.erase(key);
    }
}

// The worker's pauses between tries: short at first, a holder is usually
// done at once; then twice as long each time up to the slowest, at which it
// goes on for as long as the lock stays held (a host stopped in a debugger,
// a network home gone to sleep).
constexpr auto kFirstRetry = std::chrono::milliseconds(20);
constexpr auto kSlowestRetry = std::chrono::seconds(2);

// Changes whose save found another process holding the lock, by the path
// they were opened at: read by every open here, written by the next save of
// that file or by the worker, kept until written or the process exits.
// Never destroyed: the worker may still run at process exit. `mu` is taken
// last, never with another lock taken under it.
struct Kept {
    std::mutex mu;
    std::condition_variable wake;
    std::map<std::string, Changes> byPath;
    std::set<std::string> failing; // paths whose last write failed, said once
    std::thread worker;
    bool working = false;  // the worker's loop runs
    bool finishing = false; // finishPendingSaves has it
};

Kept& kept()
{
    static Kept& k = *new Kept;
    return k;
}

// `values` with the changes kept for `path` made.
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

// Drops what a write took from the kept changes of `path`: an entry kept
// again since, with another value, stays for the next write.
void forgetWritten(const std::string& path, const Changes& written)
{
    if (written.empty())
        return;
    auto& k = kept();
    std::lock_guard lock(k.mu);
    const auto it = k.byPath.find(path);
    if (it == k.byPath.end())
        return;
    for (const auto& [key, value] : written) {
        const auto entry = it->second.find(key);
        if (entry != it->second.end() && entry->second == value)
            it->second.erase(entry);
    }
    if (it->second.empty())
        k.byPath.erase(it);
}

struct Read {
    bool readable = true;
    std::shared_ptr<const Values> values;
};

// The file at `path` as it is now, without this process's kept changes.
Read readNow(const juce::File& path)
{
    const std::string name = path.getFullPathName().toStdString();
    auto& c = cache();
    std::lock_guard lock(c.mu);
    auto known = c.byPath.find(name);
    platform::FileIdentity now;
    const bool exists = platform::fileIdentity(name, now);
    if (known != c.byPath.end()) {
        const Parsed& p = known->second;
        if (!exists && !p.exists)
            return { true, p.values };
        if (exists && p.exists && p.identity == now && !p.racy)
            return { p.readable, p.values };
    }

    auto read = platform::readSmallFile(name, kMaxSettingsBytes);
    Parsed fresh;
    bool readable = true;
    std::string problem;
    if (read.status == platform::SmallFile::Status::missing) {
        fresh.exists = false;
    } else if (read.status == platform::SmallFile::Status::ok) {
        fresh.exists = true;
        fresh.identity = read.identity;
        fresh.racy = changedRecently(read.identity);
        if (known != c.byPath.end() && known->second.exists && known->second.bytes == read.text) {
            fresh.values = known->second.values;
            fresh.readable = known->second.readable;
            fresh.problem = known->second.problem;
        } else if (auto parsed = parseValues(read.text, fresh.problem)) {
            fresh.values = std::move(parsed);
        } else {
            fresh.readable = false;
        }
        fresh.bytes = std::move(read.text);
        if (!fresh.readable)
            readable = false, problem = fresh.problem;
    } else {
        readable = false;
        problem = read.problem;
    }

    if (!readable) {
        // A broken file is parsed once too; anything else is refused unread.
        if (fresh.exists)
            c.byPath[name] = std::move(fresh);
        else if (known != c.byPath.end())
            c.byPath.erase(known);
        // A hand edit that broke the file still holds the user's choices (the
        // analytics opt-out among them): read as defaults, never saved over.
        if (c.reported.insert(name).second)
            log::writef(log::Level::warning, log::Dest::systemLog,
                        "[Sonvale] the settings file %s could not be read (%s): defaults in use, the file is left as it is",
                        log::escaped(name, log::kEscapedErrorBytes).c_str(), problem.c_str());
        return { false, std::make_shared<const Values>() };
    }
    c.reported.erase(name);
    Read out { true, fresh.values };
    c.byPath[name] = std::move(fresh);
    return out;
}

enum class Outcome { written, busy, failed };

// Leaves values out of `merged` until the file it makes fits the cap: when
// the file's own values fit, the largest changes from `file` (back to the
// file's value, or out); else, the file holding what it cannot hold written
// back, the largest values. The keys left out.
std::vector<juce::String> leaveOutUntilItFits(Values& merged, const Values& file)
{
    std::size_t fileTotal = fileFrameBytes();
    for (const auto& [key, value] : file)
        fileTotal += fileEntryBytes(key, value);
    const bool onlyChanges = fileTotal <= kMaxSettingsBytes;
    std::map<juce::String, std::size_t> sizes;
    std::size_t total = fileFrameBytes();
    std::vector<juce::String> keys;
    for (const auto& [key, value] : merged) {
        total += sizes[key] = fileEntryBytes(key, value);
        const auto was = file.find(key);
        if (!onlyChanges || was == file.end() || was->second != value)
            keys.push_back(key);
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [&](const juce::String& a, const juce::String& b) { return sizes[a] > sizes[b]; });
    std::vector<juce::String> leftOut;
    for (const auto& key : keys) {
        if (total <= kMaxSettingsBytes)
            break;
        total -= sizes[key];
        const auto was = file.find(key);
        if (onlyChanges && was != file.end()) {
            merged[key] = was->second;
            total += fileEntryBytes(key, was->second);
        } else {
            merged.erase(key);
        }
        leftOut.push_back(key);
    }
    return leftOut;
}

void reportLeftOut(const std::string& path, const std::vector<juce::String>& keys)
{
    for (const auto& key : keys)
        log::writef(log::Level::warning, log::Dest::systemLog,
                    "[Sonvale] the settings file %s was saved without its value %s (with it the file would be larger "
                    "than 1 MiB, which the next read refuses)",
                    log::escaped(path, log::kEscapedErrorBytes).c_str(),
                    log::escaped(key.toStdString(), log::kEscapedErrorBytes).c_str());
}

// Writes the changes kept for `file` and then `own` into the file as it is
// now, under the lock between processes if it can be had at once; `result`
// is then what the file holds. A value that would take the file past the cap
// is left out (and said), the others are written; `ownLeftOut` tells whether
// one of `own` was.
Outcome writeChanges(const juce::File& file, const Changes& own, std::shared_ptr<const Values>& result,
                     std::string& problem, bool& ownLeftOut)
{
    ownLeftOut = false;
    const std::string path = file.getFullPathName().toStdString();
    const std::string target = linkTarget(path);
    if (target.empty()) {
        problem = "its links could not be followed";
        return Outcome::failed;
    }
    const std::string folder = folderOf(target);
    if (target == path) {
        // The user folder of a first save. A dangling link on the way
        // fails here too: mkdir never follows one.
        const auto made = juce::File(juce::String::fromUTF8(folder.c_str())).createDirectory();
        if (!made) {
            problem = "its folder could not be made: " + made.getErrorMessage().toStdString();
            return Outcome::failed;
        }
    } else {
        // Where a link leads is the user's to make (a disk not mounted,
        // dotfiles not restored yet): nothing is made there.
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            problem = "its link leads into " + folder + ", which is no folder";
            return Outcome::failed;
        }
    }
    bool busy = false;
    const int lock = tryLockBeside(target, busy, problem);
    if (lock < 0)
        return busy ? Outcome::busy : Outcome::failed;

    removeLeftovers(target);
    const Outcome outcome = [&] {
        // Read again as any open does, through the links.
        const Read now = readNow(file);
        if (!now.readable) {
            problem = "the file there now is unreadable";
            return Outcome::failed;
        }
        Changes earlier;
        {
            auto& k = kept();
            std::lock_guard held(k.mu);
            if (const auto it = k.byPath.find(path); it != k.byPath.end())
                earlier = it->second;
        }
        auto merged = std::make_shared<Values>(*now.values);
        makeChanges(*merged, earlier);
        makeChanges(*merged, own);
        std::string bytes = fileText(*merged);
        if (bytes.size() > kMaxSettingsBytes) {
            // A file past the cap is one the next open refuses; one value
            // too large costs no other its save.
            const auto leftOut = leaveOutUntilItFits(*merged, *now.values);
            bytes = fileText(*merged);
            for (const auto& key : leftOut)
                ownLeftOut = ownLeftOut || own.count(key) != 0;
            reportLeftOut(path, leftOut);
        }
        if (*merged == *now.values) {
            // Another save made the same changes: nothing to write.
            forgetWritten(path, earlier);
            result = now.values;
            return Outcome::written;
        }
        if (bytes.size() > kMaxSettingsBytes) {
            problem = "it would be larger than 1 MiB, which the next read refuses";
            return Outcome::failed;
        }
        if (!replaceFile(target, bytes, problem))
            return Outcome::failed;
        forgetWritten(path, earlier);
        result = merged;
        // What we wrote is what the next open finds: nothing to parse again.
        Parsed entry;
        entry.exists = platform::fileIdentity(path, entry.identity);
        entry.racy = true;
        entry.bytes = bytes;
        entry.values = merged;
        auto& c = cache();
        std::lock_guard held(c.mu);
        if (entry.exists)
            c.byPath[path] = std::move(entry);
        else
            c.byPath.erase(path);
        return Outcome::written;
    }();
    ::close(lock); // after the cache knows what was written
    return outcome;
}

// Tries to write each kept file once; `problems` gets why each one still
// kept was not written. A failure is said once until that file is written.
// True when nothing is kept any more.
bool writeKeptOnce(std::map<std::string, std::string>& problems)
{
    auto& k = kept();
    std::vector<std::string> paths;
    {
        std::lock_guard lock(k.mu);
        for (const auto& [path, changes] : k.byPath)
            paths.push_back(path);
    }
    problems.clear();
    for (const auto& path : paths) {
        std::shared_ptr<const Values> ignored;
        std::string problem;
        bool leftOut = false;
        const Outcome outcome = writeChanges(juce::File(juce::String::fromUTF8(path.c_str())), {}, ignored, problem,
                                             leftOut);
        bool firstFailure = false;
        {
            std::lock_guard lock(k.mu);
            if (outcome == Outcome::written)
                k.failing.erase(path);
            else if (outcome == Outcome::failed)
                firstFailure = k.failing.insert(path).second;
        }
        if (outcome == Outcome::busy)
            problems[path] = "still locked by another process at exit";
        else if (outcome == Outcome::failed)
            problems[path] = problem;
        // Kept still: the file may be mended or freed while the process lives.
        if (firstFailure)
            reportSaveFailure(path, problem);
    }
    std::lock_guard lock(k.mu);
    return k.byPath.empty();
}

// The worker: writes what is kept, on a slowing schedule, for as long as it
// takes; only the process's exit ends it with changes still kept.
void writeKeptLoop()
{
    auto& k = kept();
    std::chrono::milliseconds pause = kFirstRetry;
    std::map<std::string, std::string> problems; // said at exit only
    for (;;) {
        {
            std::unique_lock lock(k.mu);
            k.wake.wait_for(lock, pause, [&] { return k.finishing; });
            if (k.finishing || k.byPath.empty()) {
                k.working = false;
                return;
            }
        }
        writeKeptOnce(problems);
        pause = std::min<std::chrono::milliseconds>(pause * 2, kSlowestRetry);
    }
}

// Caller holds kept().mu.
void startWorkerLocked(Kept& k)
{
    if (k.working || k.finishing)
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

// Keeps `changes` of `path` for a later write, over what is kept already.
void keep(const std::string& path, const Changes& changes)
{
    auto& k = kept();
    std::lock_guard lock(k.mu);
    auto& entry = k.byPath[path];
    for (const auto& [key, value] : changes)
        entry[key] = value;
    startWorkerLocked(k);
}

} // namespace

juce::PropertiesFile::Options options(const char* applicationName)
{
    juce::PropertiesFile::Options o;
    o.applicationName = applicationName;
    o.filenameSuffix = "settings";
    o.folderName = "Sonvale";
    o.osxLibrarySubFolder = "Application Support";
    o.storageFormat = juce::PropertiesFile::storeAsXML;
    return o;
}

juce::File sharedFile()
{
    return juce::File(juce::String::fromUTF8(sonvale::platform::userFolder().c_str())).getChildFile("Sonvale.settings");
}

Settings::Settings(juce::File path, bool isReadable, std::shared_ptr<const Values> parsed)
    : file(std::move(path)), readable(isReadable), values(std::move(parsed))
{
}

juce::String Settings::getValue(const juce::String& key, const juce::String& fallback) const
{
    const auto it = values->find(key);
    return it == values->end() ? fallback : it->second;
}

bool Settings::getBoolValue(const juce::String& key, bool fallback) const
{
    const auto it = values->find(key);
    if (it == values->end())
        return fallback;
    return it->second.getIntValue() != 0 || it->second.trim().equalsIgnoreCase("true");
}

bool Settings::containsKey(const juce::String& key) const
{
    return values->find(key) != values->end();
}

Settings::Values& Settings::own()
{
    // Copied on the first change only: reads share the process-wide parse.
    if (owned == nullptr) {
        owned = std::make_shared<Values>(*values);
        values = owned;
    }
    return *owned;
}

void Settings::setValue(const juce::String& key, const juce::var& value)
{
    if (key.isEmpty())
        return;
    const auto text = value.toString();
    // Recorded even when it matches this copy: the file may hold another
    // process's value by now.
    changes[key] = text;
    const auto it = values->find(key);
    if (it == values->end() || it->second != text)
        own()[key] = text;
}

void Settings::removeValue(const juce::String& key)
{
    changes[key] = std::nullopt;
    if (values->find(key) != values->end())
        own().erase(key);
}

bool Settings::saveIfNeeded()
{
    if (changes.empty())
        return true;
    if (!readable)
        return false; // said when it was read
    const std::string path = file.getFullPathName().toStdString();
    std::string problem;
    std::shared_ptr<const Values> now;
    bool leftOut = false;
    switch (writeChanges(file, changes, now, problem, leftOut)) {
    case Outcome::written:
        values = now;
        owned.reset(); // shared with the cache from now on
        changes.clear();
        return !leftOut;
    case Outcome::busy:
        // What this object holds stays as changed; every open reads it too.
        keep(path, changes);
        changes.clear();
        return true;
    case Outcome::failed: break;
    }
    reportSaveFailure(path, problem);
    return false;
}

std::unique_ptr<Settings> open(const juce::File& path)
{
    const Read now = readNow(path);
    if (!now.readable)
        return std::unique_ptr<Settings>(new Settings(path, false, now.values));
    return std::unique_ptr<Settings>(
        new Settings(path, true, withKept(path.getFullPathName().toStdString(), now.values)));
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
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::map<std::string, std::string> problems;
    bool done = writeKeptOnce(problems);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kFirstRetry);
        done = writeKeptOnce(problems);
    }
    for (const auto& [path, problem] : problems) {
        {
            std::lock_guard lock(k.mu);
            k.byPath.erase(path);
            k.failing.erase(path);
        }
        log::writef(log::Level::warning, log::Dest::systemLog,
                    "[Sonvale] changes to the settings file %s were not saved (%s)",
                    log::escaped(path, log::kEscapedErrorBytes).c_str(),
                    log::escaped(problem, log::kEscapedErrorBytes).c_str());
    }
    std::lock_guard lock(k.mu);
    k.finishing = false;
    k.working = false;
    // Kept meanwhile, by a save on another thread.
    if (!k.byPath.empty())
        startWorkerLocked(k);
    return done;
}

void withFile(const juce::File& overrideFile, const std::function<void(Settings&)>& use)
{
    std::lock_guard lock(fileMutex());
    auto file = open(overrideFile == juce::File() ? sharedFile() : overrideFile);
    use(*file);
}

bool ModuleKey::readBool(bool fallback)
{
    std::lock_guard lock(mu);
    bool value = fallback;
    withFile(testFile, [&](Settings& f) { value = f.getBoolValue(key, fallback); });
    return value;
}

juce::String ModuleKey::readText(const juce::String& fallback)
{
    std::lock_guard lock(mu);
    juce::String value = fallback;
    withFile(testFile, [&](Settings& f) { value = f.getValue(key, fallback); });
    return value;
}

void ModuleKey::write(const juce::var& value)
{
    std::lock_guard lock(mu);
    withFile(testFile, [&](Settings& f) {
        f.setValue(key, value);
        f.saveIfNeeded();
    });
}

void ModuleKey::setTestFile(const juce::File& file)
{
    std::lock_guard lock(mu);
    testFile = file;
}

} // namespace sonvale::settingsfile
