/*
 * Checks how the daemon's settings come together: built-in defaults, overridden by key = value
 * text, overridden in turn by command-line options. The first test feeds text straight to
 * applyConfigText; the second goes through loadDaemonConfig with a real file in a private
 * temporary directory. That file is rewritten partway through, so the steps of the second test
 * depend on their order.
 */
#include "discoveryd/DaemonConfig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using namespace sonvale::discoveryd;

TEST(DaemonConfig, FileText)
{
    const struct {
        const char* what;
        const char* text;
        bool ok;
        const char* group;
        const char* socket;
    } cases[] = {
        {"empty", "", true, "audio", kDefaultSocketPath},
        {"comments and blanks", "# settings\n\n   \n", true, "audio", kDefaultSocketPath},
        {"both keys", "group = sonvale\nsocket=/tmp/x.sock\n", true, "sonvale", "/tmp/x.sock"},
        {"trailing comment and CR", "group = staff # who may publish\r\n", true, "staff", kDefaultSocketPath},
        {"no equals sign", "group audio\n", false, "audio", kDefaultSocketPath},
        {"empty value", "group =\n", false, "audio", kDefaultSocketPath},
        {"unknown key", "user = root\n", false, "audio", kDefaultSocketPath},
    };
    for (const auto& c : cases) {
        // A fresh config for each case, so a key the text leaves out must show its default, such
        // as group "audio".
        DaemonConfig config;
        const auto status = applyConfigText(c.text, config);
        EXPECT_EQ(status.ok(), c.ok) << c.what;
        // Settings are compared only for accepted text; what a refusal leaves in config is not
        // pinned down here.
        if (c.ok) {
            EXPECT_EQ(config.group, c.group) << c.what;
            EXPECT_EQ(config.socketPath, c.socket) << c.what;
        } else {
            EXPECT_NE(status.error().text.find("line 1"), std::string::npos) << c.what;
        }
    }
}

TEST(DaemonConfig, CommandLineWinsOverTheFile)
{
    // mkdtemp writes the unique name over the X characters, so this must be a writable array.
    char dir[] = "/tmp/sonvale-config-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/discoveryd.conf";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is loaded.
    std::ofstream(file) << "group = staff\nsocket = /tmp/from-file.sock\n";

    auto fromFile = loadDaemonConfig({"--config", file});
    ASSERT_TRUE(fromFile.ok()) << fromFile.error().text;
    EXPECT_EQ(fromFile->group, "staff");
    EXPECT_EQ(fromFile->socketPath, "/tmp/from-file.sock");
    EXPECT_FALSE(fromFile->logToStderr);

    auto overridden = loadDaemonConfig({"--config", file, "--socket", "/tmp/cli.sock", "--group", "audio", "--log-stderr"});
    ASSERT_TRUE(overridden.ok());
    EXPECT_EQ(overridden->group, "audio");
    EXPECT_EQ(overridden->socketPath, "/tmp/cli.sock");
    EXPECT_TRUE(overridden->logToStderr);

    // An absent file is not an error, even when named explicitly: the defaults apply.
    auto missing = loadDaemonConfig({"--config", std::string(dir) + "/absent.conf"});
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->group, "audio");
    EXPECT_EQ(missing->socketPath, kDefaultSocketPath);

    EXPECT_FALSE(loadDaemonConfig({"--socket"}).ok());
    EXPECT_FALSE(loadDaemonConfig({"--verbose"}).ok());
    std::ofstream(file) << "bogus\n";
    auto broken = loadDaemonConfig({"--config", file});
    ASSERT_FALSE(broken.ok());
    EXPECT_NE(broken.error().text.find(file), std::string::npos);
    // The journal line tells the admin how to get the socket back.
    EXPECT_NE(broken.error().text.find("line 1: expected key = value; fix the file, then run: "
                                       "systemctl reset-failed sonvale-discoveryd.service sonvale-discoveryd.socket; "
                                       "systemctl restart sonvale-discoveryd.socket"),
        std::string::npos);
    EXPECT_EQ(loadDaemonConfig({"--verbose"}).error().text.find("systemctl"), std::string::npos);

    // rmdir removes only an empty directory, so the file goes first.
    std::remove(file.c_str());
    rmdir(dir);
}

} // namespace
