#include "plugin/PluginProcessor.h"

#include "platform/Log.h"
#include "plugin/SavedStateCheck.h"
#include "plugin/engine/CodecChoice.h"
#include "plugin/stream/StreamController.h"

#include <map>
#include <set>
#include <string_view>

// The state the host saves in its project: the framework's binary XML
// container (magic "VC2!", length, one line of XML, a zero byte) with root
// "SonvaleState", the "codec" PARAM child and the per-project settings as
// root attributes. Projects saved by older versions must keep loading, so
// every reader has a default and old codec choices are migrated.
//
// The stream PIN is never applied to a stream, so it is not kept in the
// project in clear: "streamPin" is still written, always empty, and a PIN
// found in an old project is dropped.
//
// Whatever a load keeps is written back by the next save, and the writer
// spells every character outside plain ASCII as a reference ("&#233;", up to
// six bytes for one), so a load bounds what it keeps: a state it accepted
// must never be saved larger than it reads.

namespace {

namespace cc = sonvale::codecchoice;

// Root attributes in the order they are written.
constexpr const char* kRootAttributes[] = { "instanceId", "allowRecording", "remoteMode", "codecWifi", "codecRemote",
    "defaultsRev", "bouncePreview", "streamName", "streamPin", "wasStreaming" };

constexpr int kDefaultsRev = 1;
// Ids this version writes have 32 characters; a far longer one is not ours.
constexpr int kMaxInstanceIdLength = 64;
// What the id may still add to a save once the load's claim has taken it.
constexpr std::size_t kInstanceIdRoomBytes = 1024;
constexpr int kOldOpusDefault = 4; // "Opus 192k"
constexpr int kNewOpusDefault = 5; // "Opus 256k"

bool isCodecParam(const juce::XmlElement& e)
{
    return e.hasTagName("PARAM") && e.getStringAttribute("id") == "codec";
}

juce::XmlElement* lastCodecParam(juce::XmlElement& root)
{
    juce::XmlElement* last = nullptr;
    for (auto* child : root.getChildIterator())
        if (isCodecParam(*child))
            last = child;
    return last;
}

int nearestInt(const juce::XmlElement& e, const char* name, int fallback)
{
    if (!e.hasAttribute(name))
        return fallback;
    return juce::roundToInt(e.getDoubleAttribute(name));
}

struct DroppedText {
    int characters = 0;
    juce::String firstTag;
};

// The tree of a checked state, as the framework's ValueTree::fromXml builds
// it but with every attribute kept as text: fromXml allocates, for an
// attribute named "base64:...", whatever size its value names before the
// '.' ("-1." aborted the host, "2147483647." filled 2 GiB). This plug-in
// never writes one; one from elsewhere is written back as it came. A tree
// holds no text, so the text inside an element is counted for the log.
// Recursion is bounded by the check's depth.
juce::ValueTree treeFromXml(const juce::XmlElement& xml, DroppedText& dropped)
{
    juce::ValueTree tree(xml.getTagName());
    for (int i = 0; i < xml.getNumAttributes(); ++i) {
        const juce::Identifier name(xml.getAttributeName(i));
        // As fromXml reads a repeated name: the first one counts.
        if (!tree.hasProperty(name))
            tree.setProperty(name, xml.getAttributeValue(i), nullptr);
    }
    for (auto* child : xml.getChildIterator()) {
        if (!child->isTextElement()) {
            tree.appendChild(treeFromXml(*child, dropped), nullptr);
        } else if (const auto& text = child->getText(); text.containsNonWhitespaceChars()) {
            if (dropped.characters == 0)
                dropped.firstTag = xml.getTagName();
            dropped.characters += text.length();
        }
    }
    return tree;
}

// The framework's element for a tree our reader built. Every attribute and
// element name becomes a juce::Identifier, whose pool keeps its names sorted
// and moves every later one for each new name: made here in sorted order,
// a new name moves only the names the process had before. A repeated
// attribute keeps its first value, as the framework's getters read it.
class JuceTree {
public:
    explicit JuceTree(const sonvale::xml::Element& root)
    {
        std::set<std::string_view> names;
        collectNames(root, names);
        for (const auto name : names)
            pooled_.emplace(name, juce::Identifier(utf8(name)));
    }

    std::unique_ptr<juce::XmlElement> build(const sonvale::xml::Element& e) const
    {
        if (e.isText())
            return std::unique_ptr<juce::XmlElement>(juce::XmlElement::createTextElement(utf8(e.text)));
        auto element = std::make_unique<juce::XmlElement>(pooled_.at(e.name));
        std::set<std::string_view> seen;
        for (const auto& a : e.attributes)
            if (seen.insert(a.name).second)
                element->setAttribute(pooled_.at(a.name), utf8(a.value));
        // Prepending is constant time; appending walks the list.
        for (auto child = e.children.rbegin(); child != e.children.rend(); ++child)
            element->prependChildElement(build(*child).release());
        return element;
    }

private:
    static juce::String utf8(std::string_view text)
    {
        return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
    }

    // Recursion is bounded by the reader's depth.
    static void collectNames(const sonvale::xml::Element& e, std::set<std::string_view>& names)
    {
        if (e.isText())
            return;
        names.insert(e.name);
        for (const auto& a : e.attributes)
            names.insert(a.name);
        for (const auto& child : e.children)
            collectNames(child, names);
    }

    std::map<std::string_view, juce::Identifier> pooled_;
};

} // namespace

void SonvaleProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    auto xml = parameters.copyState().createXml();
    if (xml == nullptr)
        return;
    for (const auto* name : kRootAttributes)
        xml->removeAttribute(name);

    const auto identity = savedIdentity();
    xml->setAttribute("instanceId", identity.id);
    xml->setAttribute("allowRecording", recordingDisabled.load() ? 0 : 1);
    xml->setAttribute("remoteMode", remoteMode.load() ? 1 : 0);
    xml->setAttribute("codecWifi", codecWifi.load());
    xml->setAttribute("codecRemote", codecRemote.load());
    xml->setAttribute("defaultsRev", kDefaultsRev);
    xml->setAttribute("bouncePreview", streamFeed.bouncePreview.load() ? 1 : 0);
    {
        std::lock_guard lock(stateLock);
        xml->setAttribute("streamName", streamName);
        xml->setAttribute("streamPin", juce::String());
    }
    xml->setAttribute("wasStreaming", identity.wasStreaming ? 1 : 0);
    copyXmlToBinary(*xml, destData);
}

void SonvaleProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 0)
        return;
    // Read by our own reader, in time linear in its size, and never built
    // when the format cannot hold it: a hostile project must not take the
    // host down or hold it.
    const auto reading = sonvale::savedstate::read(data, static_cast<std::size_t>(sizeInBytes));
    if (reading.verdict != sonvale::savedstate::Verdict::ok) {
        if (reading.verdict != sonvale::savedstate::Verdict::notAState)
            sonvale::log::writef(sonvale::log::Level::warning, sonvale::log::Dest::systemLog,
                "[Sonvale] saved state refused: %s", sonvale::savedstate::describe(reading.verdict));
        return;
    }
    // The framework compares tag names without case.
    if (!reading.root
        || !sonvale::xml::namesEqualIgnoringCase(reading.root->name, parameters.state.getType().toString().toStdString()))
        return;
    const auto xml = JuceTree(*reading.root).build(*reading.root);

    {
        std::lock_guard lock(stateLock);
        // Longer only in a hand-made or foreign state.
        streamName = xml->getStringAttribute("streamName").substring(0, kMaxStreamNameLength);
        streamPin = {};
    }
    // Neither stays in the parameter tree: the name lives in streamName, and
    // an old PIN must not linger anywhere.
    xml->removeAttribute("streamName");
    xml->removeAttribute("streamPin");

    auto savedId = xml->getStringAttribute("instanceId");
    if (savedId.length() > kMaxInstanceIdLength)
        savedId = {};
    xml->removeAttribute("instanceId");

    recordingDisabled.store(!xml->getBoolAttribute("allowRecording", true));
    xml->removeAttribute("allowRecording");

    streamFeed.bouncePreview.store(xml->getBoolAttribute("bouncePreview", false));
    xml->removeAttribute("bouncePreview");

    remoteMode.store(xml->getBoolAttribute("remoteMode", false));
    const bool wasStreaming = xml->getBoolAttribute("wasStreaming", false);
    xml->removeAttribute("remoteMode");
    xml->removeAttribute("wasStreaming");

    migrateOldDefaultCodecs(*xml);

    codecWifi.store(xml->getIntAttribute("codecWifi", -1));
    codecRemote.store(xml->getIntAttribute("codecRemote", -1));
    xml->removeAttribute("codecWifi");
    xml->removeAttribute("codecRemote");

    migratedCodecIndex.store(migrateCodecState(*xml, aacAvailable()));

    // The codec reaches the parameter once, through the tree, and without
    // change gestures: loading a project must not mark it as edited.
    normalizeRemoteCodecInState(*xml);
    DroppedText dropped;
    parameters.replaceState(treeFromXml(*xml, dropped));
    if (dropped.characters > 0)
        sonvale::log::writef(sonvale::log::Level::warning, sonvale::log::Dest::systemLog,
            "[Sonvale] saved state: %d characters of text this version does not keep were dropped, the first inside <%s>",
            dropped.characters, sonvale::log::escaped(dropped.firstTag.toStdString()).c_str());
    keepTreeWithinReadBound();
    remoteCodecForced.store(false);

    claimInstanceId(savedId, wasStreaming);
}

void SonvaleProcessor::keepTreeWithinReadBound()
{
    // The tree keeps what a later version may add (attributes, elements), at
    // any size and count the read took: measured as the save writes it, and
    // checked as the next read checks it.
    juce::MemoryBlock written;
    getStateInformation(written);
    if (written.getSize() <= 9 + sonvale::savedstate::kMaxXmlBytes - kInstanceIdRoomBytes
        && sonvale::savedstate::check(written.getData(), written.getSize()).verdict == sonvale::savedstate::Verdict::ok)
        return;
    const int choice = currentCodecChoice();
    juce::ValueTree kept(parameters.state.getType());
    if (choice >= 0)
        kept.appendChild(juce::ValueTree("PARAM", { { "id", "codec" }, { "value", choice } }), nullptr);
    parameters.replaceState(kept);
    sonvale::log::write(sonvale::log::Level::warning, sonvale::log::Dest::systemLog,
        "[Sonvale] saved state: the parts this version does not know were dropped, too large to save again");
}

bool SonvaleProcessor::migrateOldDefaultCodecs(juce::XmlElement& root)
{
    const int rev = root.getIntAttribute("defaultsRev", 0);
    root.removeAttribute("defaultsRev");
    if (rev > 0)
        return false;

    bool changed = false;
    for (auto* child : root.getChildIterator()) {
        if (isCodecParam(*child) && nearestInt(*child, "value", -1) == kOldOpusDefault) {
            child->setAttribute("value", kNewOpusDefault);
            changed = true;
        }
    }
    for (const auto* name : { "codecWifi", "codecRemote" }) {
        if (root.hasAttribute(name) && root.getIntAttribute(name) == kOldOpusDefault) {
            root.setAttribute(name, kNewOpusDefault);
            changed = true;
        }
    }
    return changed;
}

int SonvaleProcessor::migrateCodecState(juce::XmlElement& root, bool aacIsAvailable)
{
    if (aacIsAvailable)
        return -1;
    auto* param = lastCodecParam(root);
    if (param == nullptr)
        return -1;
    const int v = nearestInt(*param, "value", -1);
    if (!cc::isAacIndex(v))
        return -1;
    const int opus = cc::opusIndexForAac(v);
    param->setAttribute("value", opus);
    return opus;
}

void SonvaleProcessor::normalizeRemoteCodecInState(juce::XmlElement& root)
{
    if (!remoteMode.load())
        return;
    auto* param = lastCodecParam(root);
    // Without a saved choice the parameter takes its default, an Opus one.
    const int current = param != nullptr ? nearestInt(*param, "value", kDefaultCodecIndex) : kDefaultCodecIndex;
    if (cc::isOpusIndex(current))
        return;
    if (codecWifi.load() == -1)
        codecWifi.store(current);
    const int remote = codecRemote.load();
    param->setAttribute("value", cc::isOpusIndex(remote) ? remote : kDefaultCodecIndex);
}
