// The exit path as glibc runs it, with a daemon transport still alive and
// connected (that of an instance the host never released): the static
// objects are destroyed, then the finalisers run, and an exit step may come
// from either and more than once. Giving up the daemon calls is safe however
// late and however often it runs: what it walks is never destroyed (under
// AddressSanitizer a freed node walked would be reported; the finaliser
// below ends the process with status 3 if the step did not work). A program
// of its own: the abandonment lasts for the process. Needs root (the client
// accepts only root's daemon).
#include "plugin/discovery/DaemonSocket.h"

#include "platform/IpcSocket.h"
#include "platform/SerialQueue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace sonvale;
using namespace sonvale::discoveryd;
using namespace std::chrono_literals;

namespace {

Request hello()
{
    Request r;
    r.op = "hello";
    return r;
}

// Set by the test: the transport left alive for the exit, never destroyed.
Transport* gLeftAlive = nullptr;

} // namespace

// Runs after every static object of the program and its libraries is gone,
// as the plug-in module's own finaliser does.
__attribute__((destructor)) static void exitStepsAfterStaticDestruction()
{
    if (gLeftAlive == nullptr)
        return;
    abandonCallsAtExit();
    abandonCallsAtExit();
    // A later call fails at once, without waiting out the reply limit.
    const auto began = std::chrono::steady_clock::now();
    const Reply r = gLeftAlive->call(hello());
    if (r.error != "abandoned" || std::chrono::steady_clock::now() - began > 5s)
        ::_exit(3);
}

TEST(DaemonExitLate, ATransportAliveAtExitIsGivenUpAfterStaticDestruction)
{
    if (::geteuid() != 0)
        GTEST_FAIL() << "the daemon client accepts only root's daemon: run as root (CI does)";
    char folder[] = "/tmp/sonvale-exit-late-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string socketPath = std::string(folder) + "/discoveryd.sock";
    // A daemon that takes the connection into its backlog and never answers.
    auto listener = ipc::listenOnPath(socketPath, {});
    ASSERT_TRUE(listener) << listener.error().text;
    // Never destroyed, as in a host that never releases the instance.
    auto* owner = new SerialQueue("test-owner");
    auto transport = makeSocketTransportForTesting(*owner, socketPath, 200ms);
    ASSERT_TRUE(transport);
    EXPECT_EQ(transport->call(hello()).error, "timeout") << "connected, and the daemon said nothing";
    EXPECT_EQ(openConnectionsForTesting(), 1);
    gLeftAlive = transport.release();
    std::filesystem::remove_all(folder); // the listener stays open until the process ends
}
