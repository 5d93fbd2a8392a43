#include "plugin/prefs/SettingsDisk.h"

#include "platform/Log.h"
#include "platform/SmallFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonvale::settingsfile {
namespace {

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
    std::shared_ptr<const Values> values = std::make_shared<const Values>();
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

// Leaves changes out of `merged` until the file it makes fits the cap: when
// the file's own values fit, the changes that add the most to it first (back
// to the file's value, or out), so a change that shrinks the file is always
// written; else, the file holding what it cannot hold written back, the
// largest values. The keys left out.
std::vector<juce::String> leaveOutUntilItFits(Values& merged, const Values& file)
{
    std::size_t fileTotal = fileFrameBytes();
    for (const auto& [key, value] : file)
        fileTotal += fileEntryBytes(key, value);
    const bool onlyChanges = fileTotal <= kMaxSettingsBytes;
    std::map<juce::String, std::int64_t> adds;
    std::int64_t total = static_cast<std::int64_t>(fileFrameBytes());
    std::vector<juce::String> keys;
    for (const auto& [key, value] : merged) {
        const auto size = static_cast<std::int64_t>(fileEntryBytes(key, value));
        total += size;
        const auto was = file.find(key);
        if (!onlyChanges) {
            adds[key] = size;
            keys.push_back(key);
        } else if (was == file.end() || was->second != value) {
            adds[key] = size - (was == file.end() ? 0 : static_cast<std::int64_t>(fileEntryBytes(key, was->second)));
            if (adds[key] > 0)
                keys.push_back(key);
        }
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [&](const juce::String& a, const juce::String& b) { return adds[a] > adds[b]; });
    std::vector<juce::String> leftOut;
    for (const auto& key : keys) {
        if (total <= static_cast<std::int64_t>(kMaxSettingsBytes))
            break;
        total -= adds[key];
        const auto was = file.find(key);
        if (onlyChanges && was != file.end())
            merged[key] = was->second;
        else
            merged.erase(key);
        leftOut.push_back(key);
    }
    return leftOut;
}

} // namespace

void makeChanges(Values& values, const Changes& changes)
{
    for (const auto& [key, value] : changes) {
        if (value.has_value())
            values[key] = *value;
        else
            values.erase(key);
    }
}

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
            return { true, {}, p.values };
        if (exists && p.exists && p.identity == now && !p.racy)
            return { p.readable, p.problem, p.values };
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
        return { false, problem, std::make_shared<const Values>() };
    }
    c.reported.erase(name);
    Read out { true, {}, fresh.values };
    c.byPath[name] = std::move(fresh);
    return out;
}

WriteTry writeChanges(const juce::File& file, const Changes& changes)
{
    WriteTry out;
    const std::string path = file.getFullPathName().toStdString();
    const std::string target = linkTarget(path);
    if (target.empty()) {
        out.problem = "its links could not be followed";
        return out;
    }
    const std::string folder = folderOf(target);
    if (target == path) {
        // The user folder of a first save. A dangling link on the way
        // fails here too: mkdir never follows one.
        const auto made = juce::File(juce::String::fromUTF8(folder.c_str())).createDirectory();
        if (!made) {
            out.problem = "its folder could not be made: " + made.getErrorMessage().toStdString();
            return out;
        }
    } else {
        // Where a link leads is the user's to make (a disk not mounted,
        // dotfiles not restored yet): nothing is made there.
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            out.problem = "its link leads into " + folder + ", which is no folder";
            return out;
        }
    }
    bool busy = false;
    const int lock = tryLockBeside(target, busy, out.problem);
    if (lock < 0) {
        out.outcome = busy ? Outcome::busy : Outcome::failed;
        return out;
    }

    removeLeftovers(target);
    out.outcome = [&] {
        // Read again as any open does, through the links.
        const Read now = readNow(file);
        if (!now.readable) {
            out.problem = "the file there is unreadable: " + now.problem;
            return Outcome::failed;
        }
        auto merged = std::make_shared<Values>(*now.values);
        makeChanges(*merged, changes);
        std::string bytes = fileText(*merged);
        if (bytes.size() > kMaxSettingsBytes) {
            // A file past the cap is one the next open refuses; one change
            // too large costs no other its save.
            for (const auto& key : leaveOutUntilItFits(*merged, *now.values)) {
                if (changes.count(key) != 0)
                    out.leftOut.push_back(key);
                else
                    log::writef(log::Level::warning, log::Dest::systemLog,
                                "[Sonvale] the settings file %s was saved without its value %s (with it the file "
                                "would be larger than 1 MiB, which the next read refuses)",
                                log::escaped(path, log::kEscapedErrorBytes).c_str(),
                                log::escaped(key.toStdString(), log::kEscapedErrorBytes).c_str());
            }
            bytes = fileText(*merged);
        }
        if (*merged == *now.values) {
            // Nothing to write: another save made the same changes, or what
            // this one makes was left out.
            out.values = now.values;
            return Outcome::written;
        }
        if (bytes.size() > kMaxSettingsBytes) {
            out.problem = "it would be larger than 1 MiB, which the next read refuses";
            return Outcome::failed;
        }
        if (!replaceFile(target, bytes, out.problem))
            return Outcome::failed;
        out.values = merged;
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
    return out;
}

} // namespace sonvale::settingsfile
