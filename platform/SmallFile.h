#pragma once
// Reading a small file that anyone could have put in place: settings, caches,
// CA files. Only a regular file (after following links) is opened, without
// blocking, and at most `cap` bytes of it are taken: a FIFO, a device such as
// /dev/zero, a folder or a huge file is refused at once rather than hanging
// or stalling the caller.
// Pure system calls; any thread.
#include <cstddef>
#include <ctime>
#include <string>
#include <sys/types.h>

namespace sonvale::platform {

// What tells one version of a file from another without reading it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified {};
    timespec changed {};

    [[nodiscard]] bool operator==(const FileIdentity& other) const;
    [[nodiscard]] bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

struct SmallFile {
    enum class Status { ok, missing, unreadable };
    Status status = Status::missing;
    std::string text;    // the whole file when ok
    std::string problem; // why not, for a log line ("not a regular file", "larger than 1048576 bytes", errno's text)
    FileIdentity identity; // of the file read, when ok
};

// The whole of `path` when it is a regular file of at most `cap` bytes.
[[nodiscard]] SmallFile readSmallFile(const std::string& path, std::size_t cap);

// The identity of what `path` names now (links followed), or false.
[[nodiscard]] bool fileIdentity(const std::string& path, FileIdentity& out);

} // namespace sonvale::platform
