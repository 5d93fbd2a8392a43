// The online services' overrides as a test host sets them: the bounded read
// of the test CA file (a FIFO or /dev/zero must not hang it), the escaped log
// lines of the CA path and the address overrides, and the yes of the
// analytics opt-out as a user writes it.
#include "plugin/online/OnlineSettings.h"

#include "platform/Log.h"
#include "platform/SmallFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace online = sonvale::online;

namespace {

class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the X's, so it needs a writable string of our own.
        std::string pattern = (std::filesystem::temp_directory_path() / "sonvale-online-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        path = pattern;
    }
    ~TempDir()
    {
        // With an error code remove_all reports a failure instead of throwing, which would end the
        // process when it happens in a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name(name)
    {
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer hold it afterwards. The had flag keeps a variable that was set but empty apart
        // from one that was not set, so the destructor knows whether to restore or to remove it.
        if (const char* old = std::getenv(name))
            saved = old, had = true;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (had)
            setenv(name, saved.c_str(), 1);
        else
            unsetenv(name);
    }

private:
    // Kept as a pointer and not copied, so the name must outlive the object. The tests pass string
    // literals.
    const char* name;
    std::string saved;
    bool had = false;
};

bool hasRawControl(const std::string& line)
{
    // Unsigned, because as a signed char the bytes of UTF-8 text would be negative and count as
    // control characters.
    for (const unsigned char c : line)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// Only the markers with four characters between them. That is enough here, since the tests compare
// the file's text and make no connection with it.
const std::string kPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

} // namespace

TEST(SmallFile, OnlyWholeSmallRegularFilesAreRead)
{
    using sonvale::platform::SmallFile;
    constexpr std::size_t kCap = online::kMaxCaFileBytes;
    TempDir dir;
    const auto regular = (dir.path / "ca.pem").string();
    std::ofstream(regular) << kPem;
    const auto fifo = (dir.path / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto big = (dir.path / "big.pem").string();
    // One byte over the limit, while the next file is exactly at it: the limit itself is still
    // allowed, and a longer file is refused as a whole, not cut off.
    std::ofstream(big) << std::string(kCap + 1, 'x');
    const auto exact = (dir.path / "exact.pem").string();
    std::ofstream(exact) << std::string(kCap, 'x');
    // Links are followed and judged by what they lead to, so a link to a regular file is read and
    // a link to a FIFO is refused like the FIFO itself.
    const auto linked = (dir.path / "linked.pem").string();
    ASSERT_EQ(symlink(regular.c_str(), linked.c_str()), 0);
    const auto linkedFifo = (dir.path / "linked-fifo").string();
    ASSERT_EQ(symlink(fifo.c_str(), linkedFifo.c_str()), 0);

    // The problem is looked for as a part of the message, so the words around it may change. A
    // path below a regular file counts as unreadable and not as missing, because the system
    // reports "Not a directory" for it.
    struct Row {
        std::string path;
        SmallFile::Status status;
        const char* problem;
    };
    // A FIFO nobody writes to and /dev/zero would each block or never end.
    for (const auto& row : {Row{regular, SmallFile::Status::ok, ""}, Row{exact, SmallFile::Status::ok, ""},
                            Row{linked, SmallFile::Status::ok, ""},
                            Row{fifo, SmallFile::Status::unreadable, "not a regular file"},
                            Row{linkedFifo, SmallFile::Status::unreadable, "not a regular file"},
                            Row{"/dev/zero", SmallFile::Status::unreadable, "not a regular file"},
                            Row{dir.path.string(), SmallFile::Status::unreadable, "not a regular file"},
                            Row{big, SmallFile::Status::unreadable, "larger than"},
                            Row{(dir.path / "missing").string(), SmallFile::Status::missing, "No such file"},
                            Row{regular + "/below", SmallFile::Status::unreadable, "Not a directory"}}) {
        SCOPED_TRACE(row.path);
        const auto file = sonvale::platform::readSmallFile(row.path, kCap);
        EXPECT_EQ(file.status, row.status);
        EXPECT_NE(file.problem.find(row.problem), std::string::npos) << file.problem;
        // A failed read must hand out no partial text, or a caller that skips the status could use
        // the start of a file that is too large.
        if (file.status != SmallFile::Status::ok)
            EXPECT_TRUE(file.text.empty());
    }
    EXPECT_EQ(sonvale::platform::readSmallFile(regular, kCap).text, kPem);
    EXPECT_EQ(sonvale::platform::readSmallFile(linked, kCap).text, kPem);
    // A file whose size the kernel does not know in advance is read to its end.
    EXPECT_NE(sonvale::platform::readSmallFile("/proc/self/status", kCap).text.find("Pid:"), std::string::npos);
}

// A read takes the memory the file needs, not the cap: the settings reader
// keeps what it read, and files of a few hundred bytes are read at every
// change. A file whose size the kernel does not tell is still read whole.
TEST(SmallFile, TakesWhatTheFileHoldsNotTheCap)
{
    using sonvale::platform::SmallFile;
    constexpr std::size_t kCap = 1024 * 1024;
    TempDir dir;
    struct Row {
        const char* name;
        std::string path;
        std::size_t size; // 0: not known in advance
    };
    // Writes the file and returns its path, so the table below creates its files while it is being
    // built. The stream is a temporary and is closed before the path is returned.
    const auto write = [&](const char* name, std::size_t size) {
        const auto p = (dir.path / name).string();
        std::ofstream(p, std::ios::binary) << std::string(size, 'x');
        return p;
    };
    const Row rows[] = {
        { "empty", write("empty", 0), 0 },
        { "small", write("small", 300), 300 },
        { "half the cap", write("half", kCap / 2), kCap / 2 },
        { "the cap", write("cap", kCap), kCap },
        { "/proc", "/proc/self/status", 0 },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto file = sonvale::platform::readSmallFile(row.path, kCap);
        ASSERT_EQ(file.status, SmallFile::Status::ok) << file.problem;
        // A size of 0 skips the comparison, as the text of /proc/self/status cannot be known
        // beforehand.
        if (row.size != 0) {
            EXPECT_EQ(file.text, std::string(row.size, 'x'));
        }
        // Allows 64 KiB of slack for the way a buffer grows. The file of 300 bytes may hold up to
        // 65836 bytes, far from the 1048576 that reserving the whole cap would take.
        EXPECT_LE(file.text.capacity(), file.text.size() + 64 * 1024) << file.text.size();
    }
    EXPECT_EQ(sonvale::platform::readSmallFile(write("over", kCap + 1), kCap).status, SmallFile::Status::unreadable);
}

TEST(ServiceOverrides, CaFileIsReadBoundedAndItsPathLoggedEscaped)
{
    TempDir dir;
    const auto good = dir.path / "ca.pem";
    std::ofstream(good) << kPem;
    // A path a hostile environment chose: a line break and a terminal escape.
    const auto odd = dir.path / "x\n[Sonvale] forged\x1b[2J.pem";
    std::ofstream(odd) << "no certificate here";
    // A FIFO with a carriage return in its name tests two things at once: the read must not block,
    // and the refusal must still log the path escaped.
    const auto fifo = dir.path / "fifo\r";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // The anchors in use are logged too, escaped like every outside text.
    const auto goodOdd = dir.path / "ca\x1b[2J.pem";
    std::ofstream(goodOdd) << kPem;
    for (const auto& path : {good, goodOdd}) {
        SCOPED_TRACE(path.string());
        ScopedEnv ca("SONVALE_SERVICES_CA_FILE", path.string());
        sonvale::log::Capture log;
        // The file's text comes back unchanged, although one of the two paths contains a terminal
        // escape: escaping concerns the log line and not the path that is opened.
        EXPECT_EQ(online::servicesExtraRoots("[Sonvale Analytics]"), kPem);
        const auto entries = log.entries();
        ASSERT_EQ(entries.size(), 1u);
        // rfind with position 0 can match only at the very start, so this checks how the line
        // begins.
        EXPECT_EQ(entries[0].line.rfind("[Sonvale Analytics] SONVALE_SERVICES_CA_FILE=", 0), 0u) << entries[0].line;
        EXPECT_NE(entries[0].line.find("trusted for the online services"), std::string::npos) << entries[0].line;
        EXPECT_FALSE(hasRawControl(entries[0].line)) << entries[0].line;
    }
    for (const auto& path : {odd, fifo}) {
        SCOPED_TRACE(path.string());
        ScopedEnv ca("SONVALE_SERVICES_CA_FILE", path.string());
        sonvale::log::Capture log;
        EXPECT_EQ(online::servicesExtraRoots("[Sonvale Analytics]"), "");
        const auto entries = log.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].line.rfind("[Sonvale Analytics] SONVALE_SERVICES_CA_FILE=", 0), 0u) << entries[0].line;
        EXPECT_FALSE(hasRawControl(entries[0].line)) << entries[0].line;
        // One of the two is enough, since the first path contains a line feed and the second a
        // carriage return.
        EXPECT_TRUE(log.contains("\\x0A") || log.contains("\\x0D")) << entries[0].line;
        EXPECT_NE(entries[0].line.find("ignored"), std::string::npos);
    }
    // ScopedEnv has put back whatever the process started with, so the variable is removed
    // explicitly before the case without an override.
    unsetenv("SONVALE_SERVICES_CA_FILE");
    EXPECT_EQ(online::servicesExtraRoots(), "");
}

TEST(ServiceOverrides, AnOverrideInUseOrRefusedIsLoggedEscaped)
{
    const std::string product = "https://sonvale.net/wp-json/sonvale/v1/version";
    struct Row {
        const char* value;
        bool used;
        const char* logged;
    };
    // The first address is used exactly as given, with its escape byte, and only its log line
    // shows \x1B. The other two fall back to the product address: plain http is refused even for
    // the local machine, and so is a blank inside the address.
    for (const auto& row : {Row{"https://127.0.0.1:4443/v\x1b[31m", true, "SONVALE_VERSION_URL=https://127.0.0.1:4443/v\\x1B[31m: in use"},
                            Row{"http://127.0.0.1:4443/v", false, "SONVALE_VERSION_URL is not an https:// address: ignored"},
                            Row{"https://127.0.0.1/a b", false, "is not an https:// address: ignored"}}) {
        SCOPED_TRACE(row.value);
        ScopedEnv url("SONVALE_VERSION_URL", row.value);
        sonvale::log::Capture log;
        EXPECT_EQ(online::serviceAddress("SONVALE_VERSION_URL", product), row.used ? std::string(row.value) : product);
        ASSERT_EQ(log.entries().size(), 1u);
        EXPECT_TRUE(log.contains(row.logged)) << log.entries()[0].line;
        EXPECT_FALSE(hasRawControl(log.entries()[0].line));
    }
    unsetenv("SONVALE_VERSION_URL");
    // A fresh capture, so the lines logged by the rows above do not count.
    sonvale::log::Capture quiet;
    EXPECT_EQ(online::serviceAddress("SONVALE_VERSION_URL", product), product);
    EXPECT_TRUE(quiet.entries().empty()) << "no override, nothing to say";
}

TEST(OptOut, YesAsAUserWritesIt)
{
    // Case and surrounding blanks do not matter, and a number other than zero, such as 2, is a
    // yes.
    for (const char* yes : {"true", "TRUE", "True", "1", "yes", "YES", "Yes", " true ", "2"})
        EXPECT_TRUE(online::isYes(yes)) << yes;
    // Whole words are compared, so a longer word that merely begins like a yes stays a no, and 00
    // is as much a no as 0.
    for (const char* no : {"", "false", "0", "no", "off", "truthy", "yess", "00"})
        EXPECT_FALSE(online::isYes(no)) << no;
}
