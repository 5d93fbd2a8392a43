#include "platform/SmallFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sonvale::platform {
namespace {

bool sameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

FileIdentity identityFrom(const struct stat& st)
{
    FileIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.modified = st.st_mtim;
    id.changed = st.st_ctim;
    return id;
}

SmallFile refused(SmallFile::Status status, std::string problem)
{
    SmallFile out;
    out.status = status;
    out.problem = std::move(problem);
    return out;
}

} // namespace

bool FileIdentity::operator==(const FileIdentity& other) const
{
    return device == other.device && inode == other.inode && size == other.size && sameTime(modified, other.modified)
        && sameTime(changed, other.changed);
}

bool fileIdentity(const std::string& path, FileIdentity& out)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    out = identityFrom(st);
    return true;
}

SmallFile readSmallFile(const std::string& path, std::size_t cap)
{
    // Checked before opening, so a FIFO or a device is never opened at all
    // (opening a FIFO blocks until a writer comes); checked again on the
    // descriptor, in case the name changed meanwhile.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return refused(errno == ENOENT ? SmallFile::Status::missing : SmallFile::Status::unreadable,
                       std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return refused(SmallFile::Status::unreadable, "not a regular file");
    const std::string tooLarge = "larger than " + std::to_string(cap) + " bytes";
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > cap)
        return refused(SmallFile::Status::unreadable, tooLarge);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return refused(errno == ENOENT ? SmallFile::Status::missing : SmallFile::Status::unreadable, std::strerror(errno));
    SmallFile out;
    out.status = SmallFile::Status::ok;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refused(SmallFile::Status::unreadable, "not a regular file");
    }
    out.identity = identityFrom(st);
    // Room for what the file holds and one byte more, which tells a file that
    // grew meanwhile (read on, up to one byte past the cap). A file that
    // tells no size (/proc) starts small.
    const std::size_t limit = cap + 1;
    const auto told = static_cast<std::size_t>(st.st_size);
    out.text.resize(told == 0 ? std::min<std::size_t>(4096, limit) : std::min(told + 1, limit));
    std::size_t got = 0;
    for (;;) {
        if (got == out.text.size()) {
            if (got == limit)
                break;
            out.text.resize(std::min(limit, got * 2));
        }
        const ssize_t n = ::read(fd, out.text.data() + got, out.text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return refused(SmallFile::Status::unreadable, std::strerror(error));
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > cap)
        return refused(SmallFile::Status::unreadable, tooLarge);
    out.text.resize(got);
    return out;
}

} // namespace sonvale::platform
