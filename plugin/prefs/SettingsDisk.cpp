#include "plugin/prefs/SettingsDisk.h"

#include "platform/Log.h"
#include "platform/SmallFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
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
    std::shared_ptr<const Source> source; // when it exists (its layout when readable)
    std::shared_ptr<const Values> values = std::make_shared<const Values>();
};

struct Cache {
    std::mutex mu;
    std::map<std::string, Parsed> byPath;
    // Paths reported as unreadable, so the many readers of one broken file
    // add a single line.
    std::set<std::string> reported;
};

// Never destroyed: a worker finishing at process exit may still save. A
// forked child starts a cache of its own: the parent's may be held, or half
// changed, by a thread the child has not.
std::atomic<Cache*>& cacheSlot()
{
    static std::atomic<Cache*> slot{new Cache};
    return slot;
}

Cache& cache()
{
    return *cacheSlot().load();
}

// The lock descriptors open in this process. A child forked meanwhile gets a
// copy of each, and with it the lock (flock belongs to the open file, which
// the copy shares): the child closes its copies, which leaves the parent's
// lock as it is, and never unlocks them, which would free it.
struct LockFds {
    std::mutex mu; // held across an open and its entry, so a fork sees both or neither
    std::set<int> open;
};

LockFds& lockFds()
{
    static LockFds& l = *new LockFds;
    return l;
}

void closeLockFd(int fd)
{
    auto& l = lockFds();
    std::lock_guard held(l.mu);
    l.open.erase(fd);
    ::close(fd);
}

// A fork waits for an open of a lock file in progress, so the child's list
// of descriptors is whole; the child then drops the parent's.
void armForkHandlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        ::pthread_atfork([] { lockFds().mu.lock(); }, [] { lockFds().mu.unlock(); },
                         [] {
                             auto& l = lockFds();
                             for (const int fd : l.open)
                                 ::close(fd);
                             l.open.clear();
                             l.mu.unlock();
                             cacheSlot().store(new Cache);
                         });
    });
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
    armForkHandlers();
    const std::string path = folderOf(target) + "/." + nameOf(target) + ".lock";
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    auto& fds = lockFds();
    std::unique_lock registering(fds.mu);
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
    fds.open.insert(fd);
    registering.unlock();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        closeLockFd(fd);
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
    closeLockFd(fd);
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

// The edits that make one change in a file's text, and what they add to
// its size.
struct Edit {
    std::size_t from = 0, to = 0;
    std::string with;
};

struct Piece {
    std::vector<Edit> edits;
    std::int64_t adds = 0;
    bool inserts = false; // goes in at the end of PROPERTIES
};

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where the white space before `at` begins, not before `floor`.
std::size_t spaceBefore(const std::string& text, std::size_t at, std::size_t floor)
{
    while (at > floor && isSpace(text[at - 1]))
        --at;
    return at;
}

// `source` with changes made in it, every other byte kept: the file as it
// was read, written back.
class Splice {
public:
    Splice(const Source& source, const Values& file, const Changes& changes) : original(source.bytes)
    {
        const auto& l = source.layout;
        std::map<juce::String, std::vector<const Layout::Entry*>> spans;
        for (const auto& e : l.entries)
            spans[e.name].push_back(&e);
        selfClosing = l.rootContentBegin == l.rootEnd;
        insertAt = selfClosing ? l.rootEnd : spaceBefore(original, l.rootContentEnd, l.rootContentBegin);
        if (selfClosing) {
            // "<PROPERTIES .../>" opens instead, and its end tag follows
            // what goes in, spelled as its start tag is.
            std::size_t n = l.rootBegin + 1;
            while (n < l.rootEnd && !isSpace(original[n]) && original[n] != '/' && original[n] != '>')
                ++n;
            rootName = original.substr(l.rootBegin + 1, n - l.rootBegin - 1);
            opening = original.compare(l.rootEnd - 2, 2, "/>") == 0;
        }
        for (const auto& [key, value] : changes) {
            const auto was = file.find(key);
            // As the file has it already: its bytes stay.
            if (value.has_value() ? was != file.end() && was->second == *value : was == file.end())
                continue;
            Piece piece;
            const std::string entry = value.has_value() ? fileEntry(key, *value) : std::string();
            if (const auto it = spans.find(key); it != spans.end()) {
                // A name may stand more than once, the last one read: the
                // value takes the last one's place, the others go.
                for (const auto* span : it->second) {
                    Edit edit { spaceBefore(original, span->begin, l.rootContentBegin), span->end,
                                span == it->second.back() ? entry : std::string() };
                    piece.adds += static_cast<std::int64_t>(edit.with.size())
                                  - static_cast<std::int64_t>(edit.to - edit.from);
                    piece.edits.push_back(std::move(edit));
                }
            } else {
                piece.inserts = true;
                piece.adds = static_cast<std::int64_t>(entry.size());
                piece.edits.push_back({ insertAt, insertAt, entry });
            }
            pieces.emplace(key, std::move(piece));
        }
    }

    // Keeps changes back, those that add the most first, until the text
    // fits the cap. The keys kept back.
    std::vector<juce::String> leaveOutUntilItFits()
    {
        std::vector<juce::String> adding;
        for (const auto& [key, piece] : pieces)
            if (piece.adds > 0)
                adding.push_back(key);
        std::stable_sort(adding.begin(), adding.end(), [&](const juce::String& a, const juce::String& b) {
            return pieces.at(a).adds > pieces.at(b).adds;
        });
        std::vector<juce::String> leftOut;
        for (const auto& key : adding) {
            if (size() <= kMaxSettingsBytes)
                break;
            pieces.erase(key);
            leftOut.push_back(key);
        }
        return leftOut;
    }

    [[nodiscard]] bool empty() const { return pieces.empty(); }

    [[nodiscard]] std::size_t size() const
    {
        std::int64_t total = static_cast<std::int64_t>(original.size());
        bool inserts = false;
        for (const auto& [key, piece] : pieces) {
            total += piece.adds;
            inserts = inserts || piece.inserts;
        }
        if (inserts && selfClosing)
            total += static_cast<std::int64_t>(closing().size()) - 1; // "/>" becomes '>' and the end tag
        return static_cast<std::size_t>(total);
    }

    // The text with the changes made; empty when it cannot be made.
    [[nodiscard]] std::string result() const
    {
        std::vector<Edit> edits;
        std::string inserted;
        for (const auto& [key, piece] : pieces) {
            for (const auto& edit : piece.edits) {
                if (piece.inserts && selfClosing)
                    inserted += edit.with;
                else
                    edits.push_back(edit);
            }
        }
        if (!inserted.empty()) {
            if (!opening)
                return {};
            edits.push_back({ insertAt - 2, insertAt, ">" + inserted + closing() });
        }
        // Apart from each other and in the text's order; the inserts, at one
        // place, in the order of their keys.
        std::stable_sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.from < b.from; });
        std::string out;
        out.reserve(size());
        std::size_t at = 0;
        for (const auto& edit : edits) {
            out.append(original, at, edit.from - at);
            out += edit.with;
            at = edit.to;
        }
        out.append(original, at, std::string::npos);
        return out;
    }

private:
    std::string closing() const { return "\r\n</" + rootName + ">"; }

    const std::string& original;
    bool selfClosing = false;
    bool opening = false; // a self-closing root ends in "/>"
    std::string rootName;
    std::size_t insertAt = 0;
    std::map<juce::String, Piece> pieces;
};

// What a file that is not there is written from: the frame fileText gives a
// file without values.
const Source& noFile()
{
    static const Source& s = [] () -> const Source& {
        auto* made = new Source { fileText({}), {} };
        std::string ignored;
        (void)parseValues(made->bytes, ignored, &made->layout);
        return *made;
    }();
    return s;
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
    armForkHandlers();
    const std::string name = path.getFullPathName().toStdString();
    auto& c = cache();
    std::lock_guard lock(c.mu);
    auto known = c.byPath.find(name);
    platform::FileIdentity now;
    const bool exists = platform::fileIdentity(name, now);
    if (known != c.byPath.end()) {
        const Parsed& p = known->second;
        if (!exists && !p.exists)
            return { true, {}, p.values, nullptr };
        if (exists && p.exists && p.identity == now && !p.racy)
            return { p.readable, p.problem, p.values, p.readable ? p.source : nullptr };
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
        const auto& before = known != c.byPath.end() ? known->second.source : nullptr;
        if (before != nullptr && before->bytes == read.text) {
            fresh.values = known->second.values;
            fresh.readable = known->second.readable;
            fresh.problem = known->second.problem;
            fresh.source = before;
        } else {
            auto source = std::make_shared<Source>();
            if (auto parsed = parseValues(read.text, fresh.problem, &source->layout))
                fresh.values = std::move(parsed);
            else
                fresh.readable = false;
            source->bytes = std::move(read.text);
            fresh.source = std::move(source);
        }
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
        return { false, problem, std::make_shared<const Values>(), nullptr };
    }
    c.reported.erase(name);
    Read out { true, {}, fresh.values, fresh.source };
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
        Splice splice(now.source != nullptr ? *now.source : noFile(), *now.values, changes);
        // A file past the cap is one the next open refuses; one change too
        // large costs no other its save.
        out.leftOut = splice.leaveOutUntilItFits();
        if (splice.empty()) {
            // Nothing to write: another save made the same changes, or what
            // this one makes was left out.
            out.values = now.values;
            return Outcome::written;
        }
        auto merged = std::make_shared<Values>(*now.values);
        makeChanges(*merged, changes);
        for (const auto& key : out.leftOut) {
            if (const auto was = now.values->find(key); was != now.values->end())
                (*merged)[key] = was->second;
            else
                merged->erase(key);
        }
        // Written only as what the next read finds.
        auto source = std::make_shared<Source>();
        source->bytes = splice.result();
        std::string ignored;
        auto reads = [&] {
            const auto back = parseValues(source->bytes, ignored, &source->layout);
            return back != nullptr && *back == *merged;
        };
        if (source->bytes.empty() || !reads()) {
            source->bytes = fileText(*merged);
            if (source->bytes.size() > kMaxSettingsBytes || !reads()) {
                out.problem = "it could not be written so that it reads back within 1 MiB";
                out.leftOut.clear();
                return Outcome::failed;
            }
        }
        if (!replaceFile(target, source->bytes, out.problem))
            return Outcome::failed;
        out.values = merged;
        // What we wrote is what the next open finds: nothing to parse again.
        Parsed entry;
        entry.exists = platform::fileIdentity(path, entry.identity);
        entry.racy = true;
        entry.source = std::move(source);
        entry.values = merged;
        auto& c = cache();
        std::lock_guard held(c.mu);
        if (entry.exists)
            c.byPath[path] = std::move(entry);
        else
            c.byPath.erase(path);
        return Outcome::written;
    }();
    closeLockFd(lock); // after the cache knows what was written
    return out;
}

} // namespace sonvale::settingsfile
