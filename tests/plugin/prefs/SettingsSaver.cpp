// One of several processes saving to one settings file at the same time, as
// two DAWs (or a DAW and its plug-in scanner) do: waits until its standard
// input closes, so that all start together, then saves `count` keys named
// `prefix`0, `prefix`1, ... one save each, the way every module writes, and
// writes what it had to keep before it exits, as the plug-in's exit does.
// Exits 0 only when every save reported success and nothing kept was given
// up. Its log lines go to standard error.
#include "platform/Log.h"
#include "plugin/prefs/KeptChanges.h"
#include "plugin/prefs/SettingsFile.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s file prefix count\n", argv[0]);
        return 2;
    }
    sonvale::log::decideSystemLogForTesting("");
    const juce::File file(juce::String::fromUTF8(argv[1]));
    const juce::String prefix = juce::String::fromUTF8(argv[2]);
    const int count = std::atoi(argv[3]);
    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    int failed = 0;
    for (int i = 0; i < count; ++i)
        sonvale::settingsfile::withFile(file, [&](sonvale::settingsfile::Settings& f) {
            f.setValue(prefix + juce::String(i), i);
            if (!f.saveIfNeeded())
                ++failed;
        });
    if (failed != 0)
        std::fprintf(stderr, "%d of %d saves failed\n", failed, count);
    const bool keptWritten = sonvale::settingsfile::finishPendingSaves(std::chrono::seconds(20));
    return failed == 0 && keptWritten ? 0 : 1;
}
