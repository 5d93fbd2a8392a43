// A host process that uses the plug-in's settings code the way a scripting
// host does: it forks children that run on, and has exit handlers of its own.
// Its exit is the plug-in's (the real exit sequence, named as at load). It
// holds the lock of the settings file itself, through a descriptor of its
// own, as another process would; its main thread makes every change (a
// preloaded slow disk stalls only the other threads). It prints what it finds
// as "name: value" lines on standard output; log lines go to standard error.
//
//   plugin_settings_cases CASE FILE [ARG]
//     order               a change made while the worker's try of an older
//                         one is under way
//     exit-in-write       exit() while the worker's write is under way
//     after-exit          a change made by an exit handler that runs after
//                         the plug-in's, the file locked
//     fork-parent-kept    a child forked while the parent keeps a change
//                         saves a key of its own later
//     fork-child-kept M   a child keeps a change for the lock and then lives
//                         on (M "lives") or exits at once (M "exits")
//     fork-in-write       a child forked while the worker writes, idle after
//     fork-child-ends M   a child that ends at once (M "exit", "_exit",
//                         "exec") while the parent keeps a change
#include "platform/ExitSequence.h"
#include "platform/Log.h"
#include "plugin/ExitSequence.h"
#include "plugin/prefs/KeptChanges.h"
#include "plugin/prefs/SettingsFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace settingsfile = sonvale::settingsfile;

namespace {

juce::File gFile;

std::string lockPath()
{
    return (gFile.getParentDirectory().getFullPathName() + "/." + gFile.getFileName() + ".lock").toStdString();
}

// The lock, held through a descriptor of this program's own.
int holdLock()
{
    gFile.getParentDirectory().createDirectory();
    const int fd = ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        std::perror("lock");
        std::exit(2);
    }
    return fd;
}

void letGo(int fd)
{
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

void set(const char* key, const char* value)
{
    settingsfile::withFile(gFile, [&](settingsfile::Settings& f) {
        f.setValue(key, value);
        (void)f.saveIfNeeded();
    });
}

// What a fresh reader (the framework's own) finds in the file.
std::string inFile(const char* key)
{
    juce::PropertiesFile f(gFile, settingsfile::options());
    return f.getValue(key, "<absent>").toStdString();
}

// What this process reads.
std::string here(const char* key)
{
    return settingsfile::open(gFile)->getValue(key, "<absent>").toStdString();
}

void say(const char* name, const std::string& value)
{
    std::printf("%s: %s\n", name, value.c_str());
    std::fflush(stdout);
}

bool temporaryThere()
{
    const std::string prefix = gFile.getFileName().toStdString() + ".tmp-";
    DIR* dir = ::opendir(gFile.getParentDirectory().getFullPathName().toRawUTF8());
    bool found = false;
    while (dir != nullptr && !found)
        if (const dirent* entry = ::readdir(dir))
            found = std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0;
        else
            break;
    if (dir != nullptr)
        ::closedir(dir);
    return found;
}

template <typename Check>
bool within(std::chrono::milliseconds time, Check check)
{
    const auto end = std::chrono::steady_clock::now() + time;
    while (!check()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

pid_t forkOrDie()
{
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(2);
    }
    return pid;
}

void reap(pid_t child)
{
    int status = 0;
    ::waitpid(child, &status, 0);
    say("child ended", WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                         : "signal " + std::to_string(WTERMSIG(status)));
}

// A byte from the other side of a pipe: the step it waits for is done.
void signal(int fd)
{
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
}

void await(int fd)
{
    char byte = 0;
    while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
}

// A change kept for the lock, and the worker trying it, as a fork finds them.
int keptForTheLock()
{
    const int lock = holdLock();
    set("ask", "0");
    return lock;
}

void lateChange()
{
    set("late", "1");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CASE FILE [ARG]\n", argv[0]);
        return 2;
    }
    // Before the plug-in arms its own: runs after the plug-in's exit.
    const std::string which = argv[1];
    if (which == "after-exit")
        std::atexit(lateChange);
    sonvale::exitsequence::set(&sonvaleExitSequence);
    sonvale::log::decideSystemLogForTesting("");
    gFile = juce::File(juce::String::fromUTF8(argv[2]));
    const std::string arg = argc > 3 ? argv[3] : "";
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return 2;

    if (which == "order") {
        // The worker's first try takes the older value with it into a slow
        // open of the lock; the lock is let go and a newer value saved.
        const int lock = keptForTheLock();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        letGo(lock);
        set("ask", "1");
        (void)settingsfile::finishPendingSaves(std::chrono::seconds(20));
        say("file ask", inFile("ask"));
        say("here ask", here("ask"));
        return 0;
    }
    if (which == "exit-in-write") {
        const int lock = keptForTheLock();
        letGo(lock);
        say("write under way", within(std::chrono::seconds(10), temporaryThere) ? "yes" : "no");
        std::exit(0);
    }
    if (which == "after-exit") {
        (void)holdLock(); // to the end
        sonvale::exitsequence::armAtExit(); // as a part with workers does when it starts them
        std::exit(0);
    }
    if (which == "fork-parent-kept") {
        const int lock = keptForTheLock();
        const pid_t child = forkOrDie();
        if (child == 0) {
            ::close(lock); // the descriptor only: the parent's lock stays
            await(pipeFds[0]);
            set("child", "1");
            std::exit(0);
        }
        letGo(lock);
        set("ask", "1");
        say("file ask before the child saves", inFile("ask"));
        signal(pipeFds[1]);
        reap(child);
        say("file ask", inFile("ask"));
        say("file child", inFile("child"));
        return 0;
    }
    if (which == "fork-child-kept") {
        const int lock = keptForTheLock();
        const pid_t child = forkOrDie();
        if (child == 0) {
            ::close(lock);
            set("child", "1");
            signal(pipeFds[1]);
            if (arg == "lives")
                say("child's change written while it lives",
                    within(std::chrono::seconds(10), [] { return inFile("child") == "1"; }) ? "yes" : "no");
            std::exit(0);
        }
        await(pipeFds[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        letGo(lock);
        reap(child);
        (void)settingsfile::finishPendingSaves(std::chrono::seconds(20));
        say("file ask", inFile("ask"));
        say("file child", inFile("child"));
        return 0;
    }
    if (which == "fork-in-write") {
        // The worker holds the lock for its write (a slow rename) when the
        // child is forked; the child then idles.
        const int lock = keptForTheLock();
        letGo(lock);
        say("write under way", within(std::chrono::seconds(10), temporaryThere) ? "yes" : "no");
        const pid_t child = forkOrDie();
        if (child == 0) {
            ::sleep(8);
            ::_exit(0);
        }
        say("worker's write done", within(std::chrono::seconds(10), [] { return inFile("ask") == "0"; }) ? "yes" : "no");
        set("ask", "1");
        say("file ask right after the save", inFile("ask"));
        ::kill(child, SIGKILL);
        reap(child);
        return 0;
    }
    if (which == "fork-child-ends") {
        const int lock = keptForTheLock();
        const pid_t child = forkOrDie();
        if (child == 0) {
            ::close(lock);
            await(pipeFds[0]);
            if (arg == "_exit")
                ::_exit(0);
            if (arg == "exec")
                ::execl("/bin/true", "true", static_cast<char*>(nullptr));
            std::exit(0);
        }
        letGo(lock);
        set("ask", "1");
        signal(pipeFds[1]);
        reap(child);
        say("file ask", inFile("ask"));
        return 0;
    }
    std::fprintf(stderr, "no case %s\n", which.c_str());
    return 2;
}
