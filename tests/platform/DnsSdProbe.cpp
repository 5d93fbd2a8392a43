// A small program the namespace tests drive: DNS-SD registrations through
// the facade, commanded on stdin, events written to stdout (one line each).
//
//   add <tag> <name> <port> <ifname|-> [key=value...]   -> "add <tag> <code>"
//   update <tag> [key=value...]                         -> "update <tag> <code>"
//   remove <tag>                                        -> "remove <tag>"
//   quit
// Registration callbacks:                                  "cb <tag> <code> <name>"
#include <cstdio>
#include <map>
#include <memory>
#include <net/if.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/DnsSd.h"
#include "platform/SerialQueue.h"

using namespace sonvale;

namespace {

void say(const std::string& line)
{
    // Flushed at once because stdout to a pipe is block-buffered: without the flush a driving test
    // would wait for an answer still sitting in this process.
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Takes what is left of the command line as TXT entries and puts a length byte before each: "a=1
// bc=2" becomes 3 "a=1" 4 "bc=2". With nothing left the result is empty. Splitting is on
// whitespace, so a value cannot hold a space.
std::vector<std::uint8_t> txtOf(std::istringstream& in)
{
    std::vector<std::uint8_t> txt;
    std::string entry;
    while (in >> entry) {
        txt.push_back(static_cast<std::uint8_t>(entry.size()));
        txt.insert(txt.end(), entry.begin(), entry.end());
    }
    return txt;
}

} // namespace

int main()
{
    SerialQueue queue("dnssd-probe");
    Semaphore done;
    std::unique_ptr<dnssd::Connection> connection;
    std::map<std::string, std::unique_ptr<dnssd::Registration>> regs;
    // Input read but not yet ended by a newline; it carries a partial command from one read to the
    // next.
    std::string pending;
    std::shared_ptr<FdSource> input;

    auto handleLine = [&](const std::string& line) {
        std::istringstream in(line);
        std::string cmd, tag;
        in >> cmd >> tag;
        if (cmd == "add") {
            dnssd::ServiceSpec spec;
            std::string port, ifname;
            in >> spec.name >> port >> ifname;
            // Words are split on spaces, so a service name is typed with underscores:
            // "Living_Room" registers as "Living Room".
            for (auto& c : spec.name)
                if (c == '_')
                    c = ' ';
            spec.port = static_cast<std::uint16_t>(std::stoi(port));
            spec.interfaceIndex = ifname == "-" ? dnssd::kInterfaceAny : if_nametoindex(ifname.c_str());
            spec.txt = txtOf(in);
            // The tag is captured by copy because the callback may run after this line's strings
            // are gone. Its "cb" line is separate from the "add" line below, which reports only
            // whether the request was accepted.
            auto r = connection->registerService(spec, [tag](std::int32_t code, const std::string& name) {
                say("cb " + tag + " " + std::to_string(code) + " " + name);
            });
            say("add " + tag + " " + std::to_string(r ? 0 : r.error().code));
            if (r)
                regs[tag] = std::move(*r);
        } else if (cmd == "update") {
            auto it = regs.find(tag);
            // -1 answers a tag that has no registration; otherwise the code comes from updateTxt,
            // and the entries given replace the TXT data as a whole.
            const int code = it == regs.end() ? -1 : it->second->updateTxt(txtOf(in));
            say("update " + tag + " " + std::to_string(code));
        } else if (cmd == "remove") {
            regs.erase(tag);
            say("remove " + tag);
        } else if (cmd == "quit") {
            if (input)
                input->cancel();
            // Registrations go before the connection they were made through, and done is signalled
            // last, so main wakes only after both are gone.
            regs.clear();
            connection.reset();
            done.signal();
        }
    };

    bool ok = queue.sync([&] {
        auto c = dnssd::Connection::create(queue);
        if (!c) {
            say("error " + c.error().text);
            // Lets the wait in main return at once, since no input source exists to deliver a
            // quit.
            done.signal();
            return;
        }
        connection = std::move(*c);
        input = queue.readSource(dup(STDIN_FILENO), [&] {
            char buf[4096];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            // End of input or a read error counts as quit, so a driver can stop the probe by
            // closing its pipe. An unfinished last line is dropped.
            if (n <= 0) {
                handleLine("quit");
                return;
            }
            pending.append(buf, static_cast<std::size_t>(n));
            // One read may bring several commands or part of one: "remove a\nqu" runs the remove
            // and leaves "qu" for the next read.
            for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
                handleLine(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        });
        say("ready");
    });
    if (!ok)
        return 1;
    // A timeout only starts another hour of waiting; the loop ends when done is signalled.
    while (!done.waitFor(std::chrono::hours(1))) {
    }
    return queue.sync([&] {
        regs.clear();
        connection.reset();
    }) ? 0 : 1;
}
