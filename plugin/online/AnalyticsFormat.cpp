#include "plugin/online/AnalyticsFormat.h"
#include "plugin/online/OnlineServices.h"

#include "platform/Log.h"

#include "plugin/online/ClientInfo.h"
#include "plugin/online/OnlineSettings.h"
#include "plugin/prefs/SettingsFile.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace sonvale::analytics {
namespace {

constexpr const char* kDisabledKey = "sonvale.analytics.disabled";
constexpr const char* kInstallIdKey = "sonvale.analytics.installId";

bool optedOutInSettings()
{
    bool disabled = false;
    try {
        // A file that cannot be read may hold the user's opt-out: nothing
        // goes out until it reads again.
        settingsfile::withFile(juce::File(), [&](sonvale::settingsfile::Settings& f) {
            disabled = !f.isValidFile() || online::isYes(f.getValue(kDisabledKey).toStdString());
        });
    } catch (...) {
        disabled = false;
    }
    return disabled;
}

// A file that cannot be read is not saved over (see SettingsFile.h): the id
// minted then is kept in this process and written once the file reads again.
std::string readOrMintInstallId()
{
    juce::String id;
    settingsfile::withFile(juce::File(), [&](sonvale::settingsfile::Settings& f) {
        id = f.getValue(kInstallIdKey, "");
        if (id.isEmpty()) {
            id = juce::Uuid().toDashedString();
            f.setValue(kInstallIdKey, id);
            f.saveIfNeeded();
        }
    });
    return id.toStdString();
}

// The product's sender, or the one a test host names: SONVALE_EVENTS_URL an
// https:// address in place of the event-capture endpoint, and
// SONVALE_SERVICES_CA_FILE a PEM file of further trust anchors. Like the
// relay's override, it changes the address and adds anchors, nothing else:
// no plain HTTP, and the opt-out applies as ever.
SenderConfig configFromEnvironment()
{
    SenderConfig c = productionSenderConfig();
    c.endpoint = online::serviceAddress("SONVALE_EVENTS_URL", c.endpoint);
    c.options.extraRootsPem = online::servicesExtraRoots("[Sonvale Analytics]");
    return c;
}

std::mutex& serviceMutex()
{
    static std::mutex m;
    return m;
}

// Leaked on purpose: late captures from other threads may still reach it
// while the module's statics are destroyed.
Service*& servicePointer() // guarded by serviceMutex()
{
    static Service* s = nullptr;
    return s;
}

std::unique_ptr<Service> makeService(SenderConfig config, const std::string& format)
{
    auto s = std::make_unique<Service>(Preferences{optedOutInSettings, readOrMintInstallId}, std::move(config),
                                       online::kPublicKey);
    s->setPluginFormat(format);
    return s;
}

Service& service()
{
    std::lock_guard lock(serviceMutex());
    auto& s = servicePointer();
    if (s == nullptr) {
        online::armExitHook();
        s = makeService(configFromEnvironment(), "Unknown").release();
    }
    return *s;
}

std::string utf8(const juce::String& s)
{
    return s.toStdString();
}

} // namespace

nlohmann::json propertiesToJson(const juce::var& properties)
{
    nlohmann::json out = nlohmann::json::object();
    auto* object = properties.getDynamicObject();
    if (object == nullptr || properties.isArray())
        return out;
    for (const auto& p : object->getProperties()) {
        const auto name = utf8(p.name.toString());
        const juce::var& v = p.value;
        if (v.isVoid() || v.isUndefined())
            continue;
        if (v.isString())
            out[name] = utf8(v.toString());
        else if (v.isBool())
            out[name] = static_cast<bool>(v);
        else if (v.isInt())
            out[name] = static_cast<int>(v);
        else if (v.isInt64())
            out[name] = static_cast<juce::int64>(v);
        else if (v.isDouble())
            out[name] = static_cast<double>(v);
        else if (v.isArray())
            out[name] = "[Array]";
        else if (v.isObject())
            out[name] = "[Object]"; // JUCE's own text would carry the object's address
        else
            out[name] = utf8(v.toString());
    }
    return out;
}

void capture(const juce::String& event, const juce::var& properties)
{
    try {
        service().capture(utf8(event), propertiesToJson(properties));
    } catch (...) {
    }
}

void captureJson(const std::string& event, const nlohmann::json& properties)
{
    service().capture(event, properties);
}

void captureAs(const juce::String& distinctId, const juce::String& event, const juce::var& properties)
{
    try {
        service().captureAs(utf8(distinctId), utf8(event), propertiesToJson(properties));
    } catch (...) {
    }
}

juce::String installId()
{
    return juce::String::fromUTF8(service().installId().c_str());
}

juce::String installIdIfEnabled()
{
    return juce::String::fromUTF8(service().installIdIfEnabled().c_str());
}

void setPluginFormat(const juce::String& format)
{
    service().setPluginFormat(utf8(format));
}

juce::String pluginFormat()
{
    return juce::String::fromUTF8(service().pluginFormat().c_str());
}

void shutdown()
{
    service().shutdown();
}

int pendingRequests()
{
    return service().eventSender().pending();
}

bool hasWorkerThread()
{
    return service().eventSender().hasWorker();
}

void useSenderForTesting(SenderConfig config)
{
    std::lock_guard lock(serviceMutex());
    auto& s = servicePointer();
    std::string format = "Unknown";
    if (s != nullptr) {
        s->shutdown();
        format = s->pluginFormat();
    }
    s = makeService(std::move(config), format).release(); // the old one stays, idle
}

} // namespace sonvale::analytics

namespace sonvale::clientinfo {

nlohmann::json current()
{
    return build(online::pluginVersion(), osName(), analytics::installIdIfEnabled().toStdString());
}

} // namespace sonvale::clientinfo

namespace sonvale::heardabout {

bool isValidChoice(const juce::String& choice)
{
    for (const char* c : {"youtube", "search", "friend", "forum", "social", "ai", "other"})
        if (choice == c)
            return true;
    return false;
}

bool shouldAsk(bool alreadyAsked, bool analyticsEnabled)
{
    return analyticsEnabled && !alreadyAsked;
}

juce::var eventProperties(const juce::String& choice)
{
    if (!isValidChoice(choice))
        return {};
    auto* object = new juce::DynamicObject();
    object->setProperty("heard_from", choice);
    return juce::var(object);
}

bool submit(const juce::String& choice)
{
    if (!isValidChoice(choice))
        return false;
    analytics::capture("heard_about_answered", eventProperties(choice));
    return true;
}

} // namespace sonvale::heardabout
