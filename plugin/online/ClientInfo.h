#pragma once
// The client descriptor the relay receives under "client" when a session is
// created or resumed: {"inst": SHA-256 of the install id (only while
// analytics is enabled), "kind": "plugin", "os": "mac", "ver": version}.
// The relay never sees the install id itself.
// Thread: any. No JUCE (the descriptor of this plug-in, which reads the
// analytics opt-out, is clientinfo::current in AnalyticsGlobal.h).
#include <nlohmann/json.hpp>
#include <string>

namespace sonvale::clientinfo {

// "inst" only when installId is not empty.
nlohmann::json build(const std::string& version, const std::string& os, const std::string& installId);
// Lower-case hexadecimal SHA-256 of the bytes; empty for an empty input.
std::string hashInstallId(const std::string& installId);
// "mac": the maker's relay knows no other word for a plug-in host.
std::string osName();

} // namespace sonvale::clientinfo
