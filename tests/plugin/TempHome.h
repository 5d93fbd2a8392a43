#pragma once
// Gives the test process its own empty HOME and XDG_CONFIG_HOME (removed at
// the end) and the C locale, so preference files and the system language
// never come from the machine running the tests. ctest runs every test case
// in a process of its own.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

class TempHome {
public:
    TempHome()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "sonvale-home-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        path = pattern;
        setenv("HOME", path.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        setenv("LC_ALL", "C", 1);
    }
    ~TempHome()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    std::filesystem::path settingsFile() const { return path / ".config" / "Sonvale" / "Sonvale.settings"; }

    std::filesystem::path path;
};
