/*
 * Exercises the message layer on real Unix sockets: transfer over connected pairs, listening and
 * connecting at paths in temporary folders, and taking over a listening socket that was passed in
 * on descriptor 3. Messages go out through sendMessage, or sendRaw for bad bytes, and
 * receiveMessage reports each outcome as a kind rather than only success or failure. Sockets come
 * back as plain descriptors, so the tests close them by hand, apart from those owned by Pair. The
 * activation tests change descriptor 3 and the environment, so they run in forked children.
 */
#include "platform/IpcSocket.h"

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace sonvale::ipc;
namespace fs = std::filesystem;

namespace {

// Owns both ends of a connected packet socket. A test that closes an end itself must set it to -1,
// or the destructor closes that number again, by then perhaps another file's.
struct Pair {
    int a = -1, b = -1;
    Pair()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        a = fds[0];
        b = fds[1];
    }
    ~Pair()
    {
        if (a >= 0)
            ::close(a);
        if (b >= 0)
            ::close(b);
    }
};

Message request(std::int64_t id)
{
    Dictionary d;
    d.set("op", Value::string("hello"));
    return Message{static_cast<std::uint64_t>(id), true, false, Value::dictionary(d)};
}

// F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
void setNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The count includes "." and ".." and the descriptor opendir uses itself, so it is good only for
// comparing one call with another.
int openFdCount()
{
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n;
}

// A folder of its own for each test, removed with everything in it. mkdtemp writes the name over
// the Xs, so the template has to be a writable array.
struct TempDir {
    fs::path path;
    TempDir()
    {
        char tmpl[] = "/tmp/sonvale-ipc-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

} // namespace

TEST(IpcSocket, MessagesKeepTheirBoundaries)
{
    Pair p;
    // All three are queued before the first read, so a receive that ran messages together or split
    // them would show.
    for (int i = 1; i <= 3; ++i)
        ASSERT_TRUE(sendMessage(p.a, request(i)));
    for (int i = 1; i <= 3; ++i) {
        auto r = receiveMessage(p.b);
        ASSERT_EQ(r.kind, Received::Kind::message);
        EXPECT_EQ(r.message.id, static_cast<std::uint64_t>(i));
        EXPECT_EQ(*r.message.body.asDictionary()->getString("op"), "hello");
    }
}

TEST(IpcSocket, HostilePacketsAreDroppedAndTheNextOneStillReads)
{
    Pair p;
    // 100 bytes over the cap, so this packet cannot fit whatever it holds.
    std::vector<std::uint8_t> big(kMaxMessageBytes + 100, 'x');
    ASSERT_TRUE(sendRaw(p.a, big.data(), big.size()));
    // The magic is right, but 7 bytes are less than the 14-byte header.
    const std::uint8_t junk[] = {'S', 'V', 'I', 'P', 1, 0, 1};
    ASSERT_TRUE(sendRaw(p.a, junk, sizeof junk));
    ASSERT_TRUE(sendMessage(p.a, request(5)));

    // Each receive has to use up one whole packet, even a refused one; any remainder left behind
    // would be read in place of the good message.
    auto oversize = receiveMessage(p.b);
    EXPECT_EQ(oversize.kind, Received::Kind::oversize);
    auto malformed = receiveMessage(p.b);
    EXPECT_EQ(malformed.kind, Received::Kind::malformed);
    EXPECT_EQ(malformed.error.code, EBADMSG);
    auto good = receiveMessage(p.b);
    ASSERT_EQ(good.kind, Received::Kind::message);
    EXPECT_EQ(good.message.id, 5u);
}

TEST(IpcSocket, PassedDescriptorsAreNotAccepted)
{
    Pair p;
    // Counted before the descriptor is opened, and again after the test has closed its copy, so
    // only one installed by the receive could make a difference.
    const int before = openFdCount();
    auto bytes = *encode(request(1));
    int passed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(passed, 0);
    iovec iov{bytes.data(), bytes.size()};
    // The buffer needs the alignment of cmsghdr. CMSG_SPACE, which includes the padding, sizes the
    // buffer, while cmsg_len takes CMSG_LEN without it.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passed, sizeof(int));
    // The queued packet now holds its own reference to the file, so closing `passed` here does not
    // take it back.
    ASSERT_EQ(::sendmsg(p.a, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    ::close(passed);

    auto r = receiveMessage(p.b);
    // The message itself is still delivered; only the descriptor that came with it is dropped.
    ASSERT_EQ(r.kind, Received::Kind::message);
    EXPECT_EQ(openFdCount(), before);
}

TEST(IpcSocket, ClosedPeerAndEmptySocket)
{
    Pair p;
    // Without this, the receive on the empty socket would wait for ever instead of reporting
    // wouldBlock.
    setNonBlocking(p.b);
    EXPECT_EQ(receiveMessage(p.b).kind, Received::Kind::wouldBlock);
    ::close(p.a);
    p.a = -1;
    EXPECT_EQ(receiveMessage(p.b).kind, Received::Kind::closed);
    // Sending to a closed peer is an error, never SIGPIPE (this test would die).
    auto sent = sendMessage(p.b, request(1));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, EPIPE);
}

TEST(IpcSocket, FullSocketRefusesWithoutBlocking)
{
    Pair p;
    // Only the sender is made non-blocking. Nothing reads the other end, so the kernel's buffer is
    // bound to fill.
    setNonBlocking(p.a);
    Message m = request(1);
    // Large enough to fill the buffer in few sends, yet under the message cap, so no send fails
    // for its size.
    m.body.asDictionary()->set("pad", Value::string(std::string(8000, 'p')));
    int sent = 0;
    for (;; ++sent) {
        auto r = sendMessage(p.a, m);
        if (!r) {
            EXPECT_EQ(r.error().code, EAGAIN);
            break;
        }
        ASSERT_LT(sent, 100000) << "socket never filled";
    }
    // At least one message went through, so the refusal came from a full buffer and not from the
    // first send failing.
    EXPECT_GT(sent, 0);
}

TEST(IpcSocket, ListenConnectAndPeerCredentials)
{
    TempDir tmp;
    // The folder "run" does not exist yet, so listenOnPath has to create it.
    const std::string path = (tmp.path / "run" / "d.sock").string();
    auto listener = listenOnPath(path);
    ASSERT_TRUE(listener) << listener.error().text;
    struct stat st{};
    ASSERT_EQ(::stat((tmp.path / "run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Connecting needs write permission on the socket file. A usual umask of 022 would leave 0755
    // after bind, shutting out other users, so the mode must not depend on the umask.
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    // The listener does not block: with no one waiting, accept reports EAGAIN at once.
    EXPECT_EQ(acceptConnection(*listener).error().code, EAGAIN);
    // The kernel completes a connect as soon as the backlog has room, so one thread can connect
    // first and accept afterwards.
    auto client = connectToPath(path, std::chrono::seconds(1));
    ASSERT_TRUE(client) << client.error().text;
    auto server = acceptConnection(*listener);
    ASSERT_TRUE(server);

    auto creds = peerCredentials(*server);
    ASSERT_TRUE(creds) << creds.error().text;
    // Both ends belong to this process, so the peer's credentials must be its own.
    EXPECT_EQ(creds->pid, ::getpid());
    EXPECT_EQ(creds->uid, ::geteuid());
    EXPECT_EQ(creds->gid, ::getegid());
    // The first call only asks for the number of groups and the second fills them in. Both lists
    // are sorted because their order carries no meaning.
    std::vector<gid_t> mine(::getgroups(0, nullptr));
    mine.resize(::getgroups(static_cast<int>(mine.size()), mine.data()));
    std::sort(mine.begin(), mine.end());
    auto theirs = creds->groups;
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(theirs, mine);

    ASSERT_TRUE(sendMessage(*client, request(3)));
    auto r = receiveMessage(*server);
    ASSERT_EQ(r.kind, Received::Kind::message);

    // A live socket is not taken over; a stale one is replaced.
    auto second = listenOnPath(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, EADDRINUSE);
    ::close(*listener);
    // Closing a Unix socket leaves its file behind, and bind fails on an existing file, so the
    // stale one has to be removed first.
    auto again = listenOnPath(path);
    ASSERT_TRUE(again) << again.error().text;
    for (int fd : {*client, *server, *again})
        ::close(fd);
}

TEST(IpcSocket, ListenNeverHangsOnAListenerWithAFullBacklog)
{
    TempDir tmp;
    const std::string path = (tmp.path / "d.sock").string();
    ListenOptions options;
    options.backlog = 1;
    auto busy = listenOnPath(path, options);
    ASSERT_TRUE(busy) << busy.error().text;
    // Fill the backlog with connections nobody accepts.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The struct starts zeroed and the copy stops one byte short, so the path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    std::vector<int> pending;
    bool full = false;
    for (int i = 0; i < 64 && !full; ++i) {
        // On a non-blocking socket, connect fails with EAGAIN when the backlog is full; a blocking
        // one would hang the test here.
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // Stored before the connect is tried, so the socket that is refused gets closed with the
        // rest.
        pending.push_back(fd);
        full = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == EAGAIN;
    }
    ASSERT_TRUE(full) << "backlog never filled";
    auto second = listenOnPath(path);
    ASSERT_FALSE(second);
    // A full backlog still means a live listener: the path must be reported as in use, not taken
    // for stale.
    EXPECT_EQ(second.error().code, EADDRINUSE);
    for (int fd : pending)
        ::close(fd);
    ::close(*busy);
}

// A listener that never accepts, its backlog (listen(fd, 0): one) taken by a
// pending connection: connect gives up at its limit instead of waiting for an
// accept that never comes, and connects at once when a slot frees.
TEST(IpcSocket, ConnectGivesUpOnAListenerThatNeverAccepts)
{
    TempDir tmp;
    const std::string path = (tmp.path / "d.sock").string();
    ListenOptions options;
    options.backlog = 0;
    auto busy = listenOnPath(path, options);
    ASSERT_TRUE(busy) << busy.error().text;
    // Succeeds without an accept and takes the only slot, so the next connect has to wait.
    auto first = connectToPath(path, std::chrono::milliseconds(200));
    ASSERT_TRUE(first) << first.error().text;

    // Polled while the thread runs, hence atomic; `second` and `took` are plain and read only
    // after the join.
    std::atomic<bool> returned{false};
    sonvale::Result<int> second = sonvale::Error{};
    std::chrono::steady_clock::duration took{};
    std::thread caller([&] {
        const auto began = std::chrono::steady_clock::now();
        second = connectToPath(path, std::chrono::milliseconds(300));
        took = std::chrono::steady_clock::now() - began;
        returned = true;
    });
    // Waits up to about 3 s, ten times the 300 ms limit given to the connect, so a slow machine
    // does not fail the test.
    for (int i = 0; i < 300 && !returned; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Must be read before the close below, which can itself release a stuck connect and so set
    // `returned`.
    const bool inTime = returned.load();
    ::close(*busy); // frees a connect stuck for good, so the test ends either way
    caller.join();
    ASSERT_TRUE(inTime) << "connect waited for an accept that never comes";
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, ETIMEDOUT);
    // Together with ETIMEDOUT this shows that the connect used its whole limit and did not give up
    // early.
    EXPECT_GE(took, std::chrono::milliseconds(300));
    ::close(*first);

    // A slot that frees within the limit is taken.
    auto again = listenOnPath(path, options);
    ASSERT_TRUE(again) << again.error().text;
    auto held = connectToPath(path, std::chrono::milliseconds(200));
    ASSERT_TRUE(held) << held.error().text;
    std::thread acceptor([&] {
        // The delay lets the connect below meet a full backlog first; 100 ms is well inside its 5
        // s limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        auto accepted = acceptConnection(*again);
        if (accepted)
            ::close(*accepted);
    });
    auto late = connectToPath(path, std::chrono::seconds(5));
    acceptor.join();
    EXPECT_TRUE(late) << late.error().text;
    for (int fd : {*held, *again})
        ::close(fd);
    if (late)
        ::close(*late);
}

TEST(IpcSocket, ListenRefusesUnsafePlaces)
{
    TempDir tmp;
    const auto open = tmp.path / "open";
    // The mode is set in a separate step because create_directory applies the umask, which would
    // usually take away the write bit this case needs.
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    const auto file = tmp.path / "file";
    { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }

    struct Row {
        std::string path;
        int code;
    };
    // Each row breaks one rule and expects its own errno. On Linux a socket address holds 108
    // bytes of path, so the name of 120 characters cannot fit, and the last row names no folder at
    // all.
    const Row rows[] = {
        {(open / "d.sock").string(), EPERM},       // folder writable by others
        {file.string(), EEXIST},                   // not a socket
        {(file / "d.sock").string(), ENOTDIR},     // folder is a file
        {tmp.path.string() + "/" + std::string(120, 'x'), ENAMETOOLONG},
        {"d.sock", EINVAL},
    };
    for (const auto& row : rows) {
        auto r = listenOnPath(row.path);
        ASSERT_FALSE(r) << row.path;
        EXPECT_EQ(r.error().code, row.code) << row.path << ": " << r.error().text;
    }

    // The rows above have been checked for every user by now; only the part below is skipped
    // without root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "a folder owned by another user needs root to make";
    const auto foreign = tmp.path / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto r = listenOnPath((foreign / "d.sock").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, EPERM);
}

namespace {

// Runs `body` in a child process (fd 3 and the environment are process-wide)
// and returns its exit status.
template <class F>
int inChild(F body)
{
    const pid_t pid = ::fork();
    // _exit ends the child without running the exit handlers or flushing the stdio buffers it
    // inherited from the test program.
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 100 marks a child that was killed by a signal and is none of the results the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Puts a fresh socket on descriptor 3 and returns 3, or -1 on failure. It sets neither
// close-on-exec nor non-blocking, so finding both flags later shows that takeActivatedSocket set
// them.
int putOnFd3(int type, bool listening)
{
    const int fd = ::socket(AF_UNIX, type, 0);
    if (listening) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX; // autobind to an abstract name
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(sa_family_t)) != 0 || ::listen(fd, 4) != 0)
            return -1;
    }
    if (::dup2(fd, 3) != 3)
        return -1;
    return 3;
}

} // namespace

TEST(IpcSocket, TakesTheActivatedSocketOnlyWhenItIsOurs)
{
    // Passed back as exit statuses. They start at 10 to stay clear of the usual 0 and 1, and of
    // the 100 from inChild.
    enum { kNone = 10, kTaken = 11, kRefused = 12, kOther = 13 };
    auto activate = [](int type, bool listening, bool ourPid) {
        return inChild([=] {
            if (putOnFd3(type, listening) != 3)
                return static_cast<int>(kOther);
            // Runs in the child, so getpid is the child's own: LISTEN_PID must name the process
            // that takes the socket. Adding 1 makes it name a different one.
            const std::string pid = std::to_string(ourPid ? ::getpid() : ::getpid() + 1);
            ::setenv("LISTEN_PID", pid.c_str(), 1);
            ::setenv("LISTEN_FDS", "1", 1);
            ::setenv("LISTEN_FDNAMES", "discoveryd", 1);
            auto r = takeActivatedSocket();
            // There are three outcomes: an error, success with nothing to take, and success with a
            // descriptor.
            if (!r)
                return static_cast<int>(kRefused);
            if (!*r)
                return static_cast<int>(kNone);
            // The variables must be gone after the take, or a program started later would inherit
            // them.
            const bool cleared = !std::getenv("LISTEN_PID") && !std::getenv("LISTEN_FDS") &&
                                 !std::getenv("LISTEN_FDNAMES");
            const bool flags = (::fcntl(3, F_GETFD) & FD_CLOEXEC) && (::fcntl(3, F_GETFL) & O_NONBLOCK);
            return (**r == 3 && cleared && flags) ? static_cast<int>(kTaken) : static_cast<int>(kOther);
        });
    };
    EXPECT_EQ(activate(SOCK_SEQPACKET, true, true), kTaken);
    // A socket meant for another process is no error, just nothing to take; the wrong type or a
    // socket that is not listening is refused.
    EXPECT_EQ(activate(SOCK_SEQPACKET, true, false), kNone);
    EXPECT_EQ(activate(SOCK_STREAM, true, true), kRefused);
    EXPECT_EQ(activate(SOCK_SEQPACKET, false, true), kRefused);
    // With no variables set, as in a start by hand, the answer is an empty success and not an
    // error.
    EXPECT_EQ(inChild([] {
                  ::unsetenv("LISTEN_PID");
                  ::unsetenv("LISTEN_FDS");
                  auto r = takeActivatedSocket();
                  return (r && !*r) ? static_cast<int>(kNone) : static_cast<int>(kOther);
              }),
              kNone);
}
