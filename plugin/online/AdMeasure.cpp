/*
 * Checks the shapes of the two attribution ids and lets only well-formed ones through, out of the
 * claim reply in parseClaimReply and into a request body in addFields. A value that fails is
 * dropped without an error.
 */
#include "plugin/online/AdMeasure.h"

#include <algorithm>

namespace sonvale::admeasure {

bool isDlId(const std::string& text)
{
    return text.size() == 19 && text.compare(0, 3, "dl_") == 0 &&
           std::all_of(text.begin() + 3, text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isInstallId(const std::string& text)
{
    return text.size() >= 8 && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
           });
}

std::string parseClaimReply(const std::string& body)
{
    // Parsing with exceptions off turns a syntax error into a discarded value, so a malformed
    // reply yields an empty string instead of a throw.
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return {};
    const auto id = j.find("dl_id");
    if (id == j.end() || !id->is_string() || !isDlId(id->get<std::string>()))
        return {};
    return id->get<std::string>();
}

void addFields(nlohmann::json& body, const std::string& dlId, const std::string& installId)
{
    if (isDlId(dlId))
        body["dlId"] = dlId;
    if (isInstallId(installId))
        body["pluginInstallId"] = installId;
}

void addCurrentFields(nlohmann::json&) {}

} // namespace sonvale::admeasure
