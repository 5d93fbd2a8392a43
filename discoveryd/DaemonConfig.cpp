/*
 * Builds the settings in layers: built-in defaults, then the file, then the command line.
 * Arguments are read first because they can name the file, but their values wait in local
 * variables until the file has been applied, so that they win. Parsing stops at the first bad
 * argument or line.
 */
#include "discoveryd/DaemonConfig.h"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace sonvale::discoveryd {

namespace {

std::string trim(const std::string& s)
{
    // The carriage return is included so that files with CRLF line ends parse the same.
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

} // namespace

Status applyConfigText(const std::string& text, DaemonConfig& config)
{
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // The comment is cut before the line is split, so a value cannot contain "#": "group =
        // a#b" sets "a".
        if (const auto hash = line.find('#'); hash != std::string::npos)
            line.erase(hash);
        line = trim(line);
        if (line.empty())
            continue;
        // Only the first "=" splits the line, so "socket = /run/a=b" sets "/run/a=b".
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            return Error{EINVAL, "line " + std::to_string(number) + ": expected key = value"};
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if (value.empty())
            return Error{EINVAL, "line " + std::to_string(number) + ": empty value for " + key};
        // A repeated key overwrites the earlier one, and lines before a faulty one have already
        // changed config.
        if (key == "group")
            config.group = value;
        else if (key == "socket")
            config.socketPath = value;
        else
            return Error{EINVAL, "line " + std::to_string(number) + ": unknown key " + key};
    }
    return Ok{};
}

Result<DaemonConfig> loadDaemonConfig(const std::vector<std::string>& args)
{
    std::string configPath = kDefaultConfigPath;
    std::string socketPath;
    std::string group;
    bool logToStderr = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An option in last place has no value and ends in the error branch. A value is taken as
        // it stands, even if it starts with "--".
        const bool hasValue = i + 1 < args.size();
        if (a == "--config" && hasValue)
            configPath = args[++i];
        else if (a == "--socket" && hasValue)
            socketPath = args[++i];
        else if (a == "--group" && hasValue)
            group = args[++i];
        else if (a == "--log-stderr")
            logToStderr = true;
        else
            return Error{EINVAL, "unknown or incomplete argument: " + a};
    }

    DaemonConfig config;
    std::ifstream file(configPath);
    if (file) {
        std::stringstream text;
        text << file.rdbuf();
        const Status applied = applyConfigText(text.str(), config);
        if (!applied.ok())
            return Error{EINVAL, configPath + ": " + applied.error().text + "; " + kBrokenConfigRecovery};
    } else if (errno != ENOENT) {
        return Error{errno, configPath + ": cannot be read; " + kBrokenConfigRecovery};
    }
    // An empty argument counts as not given, so the value from the file or the default stays.
    if (!socketPath.empty())
        config.socketPath = socketPath;
    if (!group.empty())
        config.group = group;
    config.logToStderr = logToStderr;
    return config;
}

} // namespace sonvale::discoveryd
