#include "plugin/prefs/SettingsFile.h"
#include "plugin/prefs/SettingsXml.h"

#include "platform/Log.h"
#include "platform/SmallFile.h"
#include "platform/UserFolder.h"
#include "plugin/relay/RelayMessages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <map>
#include <set>
#include <string>

namespace sonvale::settingsfile {
namespace {

std::mutex& fileMutex()
{
    static std::mutex m;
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

std::string serialise(const Settings::Values& values)
{
    juce::XmlElement doc("PROPERTIES");
    for (const auto& [key, value] : values) {
        auto* e = doc.createNewChildElement("VALUE");
        e->setAttribute("name", key);
        if (auto child = valueElement(value))
            e->addChildElement(child.release());
        else
            e->setAttribute("val", value);
    }
    return doc.toString().toStdString();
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
// beside it renamed over it, so no reader ever sees half a file.
bool replaceFile(const std::string& target, const std::string& bytes)
{
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode))
        return false; // never replace what is not a settings file
    if (!juce::File(juce::String::fromUTF8(folderOf(target).c_str())).createDirectory())
        return false;
    static std::atomic<unsigned> serial{0};
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary = target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, bytes);
    if (ok && exists)
        ok = ::fchmod(fd, existing.st_mode & 07777) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok)
        ok = ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok)
        ::unlink(temporary.c_str());
    return ok;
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
    dirty = true;
    return *owned;
}

void Settings::setValue(const juce::String& key, const juce::var& value)
{
    if (key.isEmpty())
        return;
    const auto text = value.toString();
    const auto it = values->find(key);
    if (it != values->end() && it->second == text)
        return;
    own()[key] = text;
}

void Settings::removeValue(const juce::String& key)
{
    if (values->find(key) != values->end())
        own().erase(key);
}

bool Settings::saveIfNeeded()
{
    if (!dirty)
        return true;
    if (!readable)
        return false;
    const std::string path = file.getFullPathName().toStdString();
    const std::string bytes = serialise(*values);
    const std::string target = linkTarget(path);
    auto& c = cache();
    std::lock_guard lock(c.mu);
    if (target.empty() || !replaceFile(target, bytes))
        return false;
    dirty = false;
    // What we wrote is what the next open finds: nothing to parse again.
    Parsed entry;
    entry.exists = platform::fileIdentity(path, entry.identity);
    entry.racy = true;
    entry.bytes = bytes;
    entry.values = values;
    owned.reset(); // shared with the cache from now on
    if (entry.exists)
        c.byPath[path] = std::move(entry);
    else
        c.byPath.erase(path);
    return true;
}

std::unique_ptr<Settings> open(const juce::File& path)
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
            return std::unique_ptr<Settings>(new Settings(path, true, p.values));
        if (exists && p.exists && p.identity == now && !p.racy)
            return std::unique_ptr<Settings>(new Settings(path, p.readable, p.values));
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
                        relaymsg::forLog(name, relaymsg::kLogErrorBytes).c_str(), problem.c_str());
        return std::unique_ptr<Settings>(new Settings(path, false, std::make_shared<const Settings::Values>()));
    }
    c.reported.erase(name);
    auto out = std::unique_ptr<Settings>(new Settings(path, true, fresh.values));
    c.byPath[name] = std::move(fresh);
    return out;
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
