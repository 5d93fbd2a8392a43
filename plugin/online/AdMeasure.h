#pragma once
// Download attribution: the shapes of a download id and of an install id in
// the attribution exchange, the claim reply's reader, and the fields it adds
// to a request body. Nothing in the plug-in calls these yet.
// Thread: any. No JUCE.
#include <nlohmann/json.hpp>
#include <string>

namespace sonvale::admeasure {

// "dl_" and 16 lower-case hexadecimal digits.
bool isDlId(const std::string& text);
// 8 to 64 of A-Z, a-z, 0-9, "_" and "-".
bool isInstallId(const std::string& text);
// "dl_id" of a JSON object when it is a valid download id; else empty.
std::string parseClaimReply(const std::string& body);
// "dlId" and "pluginInstallId", each only when it has its shape.
void addFields(nlohmann::json& body, const std::string& dlId, const std::string& installId);
// Adds nothing: no download id is ever claimed in this build.
void addCurrentFields(nlohmann::json& body);

} // namespace sonvale::admeasure
