// What a settings file costs besides its parse:
// - reading a file of a few hundred bytes under the 1 MiB cap, against a
//   plain read of its bytes (a read that zero-filled the whole cap first took
//   about 11 times the plain read; now about 1.5);
// - one save of one key the way every module saves (the lock between
//   processes, the file read again, the change merged, a temporary renamed
//   over it), against writing the same bytes through a temporary renamed over
//   the file with no lock and no second read.
#include "bench/BenchReport.h"
#include "platform/SmallFile.h"
#include "plugin/prefs/SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string document(int keys)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n";
    for (int i = 0; i < keys; ++i)
        text += "  <VALUE name=\"sonvale.key." + std::to_string(i) + "\" val=\"1\"/>\n";
    return text + "</PROPERTIES>\n";
}

std::string plainRead(const std::string& path)
{
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        std::abort();
    out.resize(static_cast<std::size_t>(st.st_size));
    if (::read(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
        std::abort();
    ::close(fd);
    return out;
}

void plainReplace(const std::string& path, const std::string& bytes)
{
    const std::string temporary = path + ".plain";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::close(fd) != 0
        || std::rename(temporary.c_str(), path.c_str()) != 0)
        std::abort();
}

} // namespace

int main()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "sonvale-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        return 1;
    const std::filesystem::path home = pattern;
    const std::string small = (home / "small.settings").string();
    const std::string text = document(6);
    plainReplace(small, text);
    sonvale::bench::printLoad("at start");

    constexpr int kReads = 2000;
    std::size_t sink = 0;
    std::vector<double> mine, theirs;
    sonvale::bench::interleave(
        9,
        [&] {
            const double start = sonvale::bench::threadCpuSeconds();
            for (int i = 0; i < kReads; ++i)
                sink += sonvale::platform::readSmallFile(small, sonvale::settingsfile::kMaxSettingsBytes).text.size();
            return (sonvale::bench::threadCpuSeconds() - start) / kReads * 1e6;
        },
        [&] {
            const double start = sonvale::bench::threadCpuSeconds();
            for (int i = 0; i < kReads; ++i)
                sink += plainRead(small).size();
            return (sonvale::bench::threadCpuSeconds() - start) / kReads * 1e6;
        },
        mine, theirs);
    sonvale::bench::pairedFigure("read of a 400-byte file under a 1 MiB cap", mine, theirs, "us/read");

    // Saves of a file of 40 keys, one key changed each time.
    const std::string saved = (home / "saved.settings").string();
    const std::string plain = (home / "plain.settings").string();
    const juce::File savedFile(juce::String::fromUTF8(saved.c_str()));
    plainReplace(saved, document(40));
    constexpr int kSaves = 200;
    int serial = 0;
    mine.clear();
    theirs.clear();
    sonvale::bench::interleave(
        9,
        [&] {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kSaves; ++i)
                sonvale::settingsfile::withFile(savedFile, [&](sonvale::settingsfile::Settings& f) {
                    f.setValue("sonvale.key.7", ++serial);
                    sink += f.saveIfNeeded();
                });
            return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kSaves;
        },
        [&] {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kSaves; ++i) {
                std::string bytes = document(40);
                bytes += "<!-- " + std::to_string(++serial) + " -->";
                plainReplace(plain, bytes);
                sink += bytes.size();
            }
            return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kSaves;
        },
        mine, theirs);
    sonvale::bench::pairedFigure("save of one key, lock and merge", mine, theirs, "us/save");

    sonvale::bench::printLoad("at end");
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return sink == 0 ? 1 : 0;
}
