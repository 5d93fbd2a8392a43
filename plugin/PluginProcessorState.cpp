#include "plugin/PluginProcessor.h"

#include "platform/Log.h"
#include "plugin/SavedStateCheck.h"
#include "plugin/engine/CodecChoice.h"
#include "plugin/stream/StreamController.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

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
//
// A name this version does not know never becomes one of the framework's
// Identifiers: their pool keeps every name for the life of the process,
// sorted, and a state of thousands of new names held the host for a second,
// each later instance longer. The parameter tree holds only the parameters'
// elements and the names this version uses; the rest of a load is kept as
// read and written back by our own writer, which spells everything as the
// framework's writer does, so a save writes the same bytes as before.

namespace sonvale::savedstate {

struct KeptAttribute {
    std::string name;
    std::string value;
    bool inTree = false; // the parameter tree holds its value
};

struct KeptElement {
    std::string name;
    std::vector<KeptAttribute> attributes; // the first of each name, as read
    std::vector<KeptElement> children;     // elements only: a tree holds no text
    int treeChild = -1;                    // on the root's: the parameter tree's child it is
};

struct Kept {
    // The root as read; its attributes are those this version does not read.
    KeptElement root;
};

} // namespace sonvale::savedstate

namespace {

namespace cc = sonvale::codecchoice;
using sonvale::savedstate::Kept;
using sonvale::savedstate::KeptAttribute;
using sonvale::savedstate::KeptElement;

// Root attributes in the order they are written.
constexpr const char* kRootAttributes[] = { "instanceId", "allowRecording", "remoteMode", "codecWifi", "codecRemote",
    "defaultsRev", "bouncePreview", "streamName", "streamPin", "wasStreaming" };
// What the parameter tree keeps of a parameter's element.
constexpr std::string_view kParameterAttributes[] = { "id", "value" };

constexpr int kDefaultsRev = 1;
// Ids this version writes have 32 characters; a far longer one is not ours.
constexpr int kMaxInstanceIdLength = 64;
// What the id may still add to a save once the load's claim has taken it.
constexpr std::size_t kInstanceIdRoomBytes = 1024;
constexpr int kOldOpusDefault = 4; // "Opus 192k"
constexpr int kNewOpusDefault = 5; // "Opus 256k"

bool isRootAttribute(std::string_view name)
{
    return std::any_of(std::begin(kRootAttributes), std::end(kRootAttributes),
        [name](const char* known) { return name == known; });
}

bool isParameterAttribute(std::string_view name)
{
    return std::find(std::begin(kParameterAttributes), std::end(kParameterAttributes), name)
        != std::end(kParameterAttributes);
}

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

juce::String utf8(std::string_view text)
{
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

struct DroppedText {
    int characters = 0;
    std::string firstTag;
};

// A tree holds no text: what is not white space is counted for the log, in
// characters as the framework counts them.
void countText(const sonvale::xml::Element& text, std::string_view tag, DroppedText& dropped)
{
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    if (text.text.find_first_not_of(kSpace) == std::string::npos)
        return;
    if (dropped.characters == 0)
        dropped.firstTag = std::string(tag);
    dropped.characters += static_cast<int>(std::count_if(text.text.begin(), text.text.end(),
        [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// An element as the framework's tree keeps it: a repeated attribute keeps
// its first value, text is dropped. Recursion is bounded by the reader's depth.
KeptElement keep(const sonvale::xml::Element& e, DroppedText& dropped)
{
    KeptElement kept;
    kept.name = std::string(e.name);
    std::unordered_set<std::string_view> seen;
    for (const auto& a : e.attributes)
        if (seen.insert(a.name).second)
            kept.attributes.push_back({ std::string(a.name), std::string(a.value) });
    for (const auto& child : e.children) {
        if (child.isText())
            countText(child, e.name, dropped);
        else
            kept.children.push_back(keep(child, dropped));
    }
    return kept;
}

// The parameter tree of what this version reads, as the framework's
// ValueTree::fromXml builds it but with every attribute kept as text:
// fromXml allocates, for an attribute named "base64:...", whatever size its
// value names before the '.' ("-1." aborted the host).
juce::ValueTree treeOf(const juce::XmlElement& xml)
{
    juce::ValueTree tree(xml.getTagName());
    for (int i = 0; i < xml.getNumAttributes(); ++i)
        tree.setProperty(xml.getAttributeName(i), xml.getAttributeValue(i), nullptr);
    for (auto* child : xml.getChildIterator())
        tree.appendChild(treeOf(*child), nullptr);
    return tree;
}

// --- The writer, as the framework's XmlElement::writeTo writes one line.

// The next character of `s` from `at`, decoded as the framework's strings
// decode UTF-8 (a cut or malformed sequence too).
std::uint32_t nextCharacter(std::string_view s, std::size_t& at)
{
    const auto lead = static_cast<unsigned char>(s[at++]);
    if (lead < 0x80)
        return lead;
    std::uint32_t n = lead, mask = 0x7f, bit = 0x40;
    int extra = 0;
    while ((n & bit) != 0 && bit > 0x8) {
        mask >>= 1;
        ++extra;
        bit >>= 1;
    }
    n &= mask;
    for (int i = 0; i < extra && at < s.size(); ++i) {
        const auto next = static_cast<unsigned char>(s[at]);
        if ((next & 0xC0) != 0x80)
            break;
        ++at;
        n = n << 6 | (next & 0x3F);
    }
    return n;
}

// Written as it is; everything else as a reference.
bool isLegal(std::uint32_t c)
{
    if (c >= 0x80)
        return false;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view(" .,;:-()_+=?!$#@[]/|*%~{}'\\").find(static_cast<char>(c)) != std::string_view::npos;
}

const char* namedReference(std::uint32_t c)
{
    switch (c) {
    case '&': return "&amp;";
    case '"': return "&quot;";
    case '>': return "&gt;";
    case '<': return "&lt;";
    default: return nullptr;
    }
}

std::size_t decimalDigits(std::uint32_t c)
{
    std::size_t n = 1;
    for (; c >= 10; c /= 10)
        ++n;
    return n;
}

// Counts what a save writes, without writing it.
struct Measure {
    std::size_t bytes = 0, elements = 0, attributes = 0, mostOnOne = 0;
    int depth = 0; // elements open inside each other

    void raw(std::string_view text) { bytes += text.size(); }
    void escaped(std::string_view value)
    {
        for (std::size_t at = 0; at < value.size();) {
            const auto c = nextCharacter(value, at);
            if (c == 0)
                return; // the framework's strings end there
            if (isLegal(c))
                bytes += 1;
            else if (const auto* named = namedReference(c))
                bytes += std::strlen(named);
            else
                bytes += 3 + decimalDigits(c); // "&#" digits ";"
        }
    }
};

struct Text : Measure {
    std::string xml;

    void reference(std::uint32_t c)
    {
        char digits[16];
        const auto end = std::to_chars(digits, digits + sizeof digits, c).ptr;
        xml += "&#";
        xml.append(digits, end);
        xml += ';';
    }

    void raw(std::string_view text) { xml.append(text); }
    void escaped(std::string_view value)
    {
        for (std::size_t at = 0; at < value.size();) {
            const auto c = nextCharacter(value, at);
            if (c == 0)
                return;
            if (isLegal(c))
                xml += static_cast<char>(c);
            else if (const auto* named = namedReference(c))
                xml += named;
            else
                reference(c);
        }
    }
};

template <class Out>
void attribute(Out& out, std::string_view name, std::string_view value)
{
    out.raw(" ");
    out.raw(name);
    out.raw("=\"");
    out.escaped(value);
    out.raw("\"");
    ++out.attributes;
}

// A property as the framework's tree writes it.
template <class Out>
void property(Out& out, const juce::Identifier& name, const juce::var& value)
{
    if (const auto* block = value.getBinaryData())
        attribute(out, ("base64:" + name.toString()).toStdString(), block->toBase64Encoding().toStdString());
    else
        attribute(out, name.toString().toStdString(), value.toString().toStdString());
}

// The start tag's name, then whatever `attributes` writes, then the children
// `children` writes (true when there were any) and the end tag.
template <class Out, class Attributes, class Children>
void element(Out& out, std::string_view name, int level, bool hasChildren, Attributes&& attributes, Children&& children)
{
    out.raw("<");
    out.raw(name);
    ++out.elements;
    const auto before = out.attributes;
    attributes();
    out.mostOnOne = std::max(out.mostOnOne, out.attributes - before);
    if (!hasChildren) {
        out.raw("/>");
        return;
    }
    out.depth = std::max(out.depth, level);
    out.raw(">");
    children();
    out.raw("</");
    out.raw(name);
    out.raw(">");
}

// Recursion is bounded by the depth the tree was read with.
template <class Out>
void writeTree(Out& out, const juce::ValueTree& tree, int level)
{
    element(out, tree.getType().toString().toStdString(), level, tree.getNumChildren() > 0,
        [&] {
            for (int i = 0; i < tree.getNumProperties(); ++i) {
                const auto name = tree.getPropertyName(i);
                property(out, name, tree.getProperty(name));
            }
        },
        [&] {
            for (const auto& child : tree)
                writeTree(out, child, level + 1);
        });
}

template <class Out>
void writeKept(Out& out, const KeptElement& e, int level)
{
    element(out, e.name, level, !e.children.empty(),
        [&] {
            for (const auto& a : e.attributes)
                attribute(out, a.name, a.value);
        },
        [&] {
            for (const auto& child : e.children)
                writeKept(out, child, level + 1);
        });
}

// A parameter's element: its attributes where they were read, the values the
// tree holds now, then what the tree added.
template <class Out>
void writeParameter(Out& out, const KeptElement& e, const juce::ValueTree& tree, int level)
{
    element(out, e.name, level, !e.children.empty() || tree.getNumChildren() > 0,
        [&] {
            for (const auto& a : e.attributes) {
                if (!a.inTree) {
                    attribute(out, a.name, a.value);
                } else if (const juce::Identifier name(a.name); const auto* value = tree.getPropertyPointer(name)) {
                    property(out, name, *value);
                }
            }
            for (int i = 0; i < tree.getNumProperties(); ++i) {
                const auto name = tree.getPropertyName(i);
                const auto listed = std::any_of(e.attributes.begin(), e.attributes.end(),
                    [&](const KeptAttribute& a) { return a.inTree && name.toString().toStdString() == a.name; });
                if (!listed)
                    property(out, name, tree.getProperty(name));
            }
        },
        [&] {
            for (const auto& child : e.children)
                writeKept(out, child, level + 1);
            for (const auto& child : tree)
                writeTree(out, child, level + 1);
        });
}

} // namespace

template <class Out>
void SonvaleProcessor::writeState(Out& out)
{
    juce::ValueTree tree;
    std::shared_ptr<const Kept> parts;
    {
        std::lock_guard lock(keptLock);
        tree = parameters.copyState();
        parts = kept;
    }
    const auto identity = savedIdentity();
    std::string name;
    {
        std::lock_guard lock(stateLock);
        name = streamName.toStdString();
    }
    const auto flag = [](bool on) { return on ? "1" : "0"; };

    out.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?> ");
    const auto rootName = parts != nullptr ? parts->root.name : tree.getType().toString().toStdString();
    const bool hasChildren = tree.getNumChildren() > 0 || (parts != nullptr && !parts->root.children.empty());
    element(out, rootName, 1, hasChildren,
        [&] {
            if (parts != nullptr)
                for (const auto& a : parts->root.attributes)
                    attribute(out, a.name, a.value);
            for (int i = 0; i < tree.getNumProperties(); ++i) {
                const auto key = tree.getPropertyName(i);
                if (!isRootAttribute(key.toString().toStdString()))
                    property(out, key, tree.getProperty(key));
            }
            attribute(out, "instanceId", identity.id.toStdString());
            attribute(out, "allowRecording", flag(!recordingDisabled.load()));
            attribute(out, "remoteMode", flag(remoteMode.load()));
            attribute(out, "codecWifi", std::to_string(codecWifi.load()));
            attribute(out, "codecRemote", std::to_string(codecRemote.load()));
            attribute(out, "defaultsRev", std::to_string(kDefaultsRev));
            attribute(out, "bouncePreview", flag(streamFeed.bouncePreview.load()));
            attribute(out, "streamName", name);
            attribute(out, "streamPin", ""); // always empty: the PIN stays out of projects
            attribute(out, "wasStreaming", flag(identity.wasStreaming));
        },
        [&] {
            std::vector<bool> written(static_cast<std::size_t>(tree.getNumChildren()));
            if (parts != nullptr) {
                for (const auto& child : parts->root.children) {
                    if (child.treeChild < 0) {
                        writeKept(out, child, 2);
                    } else if (child.treeChild < tree.getNumChildren()) {
                        writeParameter(out, child, tree.getChild(child.treeChild), 2);
                        written[static_cast<std::size_t>(child.treeChild)] = true;
                    }
                }
            }
            for (int i = 0; i < tree.getNumChildren(); ++i)
                if (!written[static_cast<std::size_t>(i)])
                    writeTree(out, tree.getChild(i), 2);
        });
}

void SonvaleProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    Text text;
    writeState(text);
    const auto& xml = text.xml;
    // The framework's container: magic, length, the text and a zero byte.
    destData.setSize(8 + xml.size() + 1);
    auto* bytes = static_cast<unsigned char*>(destData.getData());
    const auto put32 = [bytes](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
    };
    put32(0, 0x21324356);
    put32(4, static_cast<std::uint32_t>(xml.size()));
    std::memcpy(bytes + 8, xml.data(), xml.size());
    bytes[8 + xml.size()] = 0;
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
    const auto& root = *reading.root;

    // What this version reads goes into the framework's element: the
    // settings on the root and the elements of the parameters. The rest is
    // kept as read.
    auto xml = std::make_unique<juce::XmlElement>(parameters.state.getType());
    for (const auto* name : kRootAttributes)
        if (const auto* value = root.attribute(name))
            xml->setAttribute(name, utf8(*value));
    std::vector<std::string> parameterIds;
    for (const auto* parameter : getParameters())
        if (const auto* withId = dynamic_cast<const juce::AudioProcessorParameterWithID*>(parameter))
            parameterIds.push_back(withId->paramID.toStdString());

    auto parts = std::make_shared<Kept>();
    parts->root.name = std::string(root.name);
    {
        std::unordered_set<std::string_view> seen;
        for (const auto& a : root.attributes)
            if (seen.insert(a.name).second && !isRootAttribute(a.name))
                parts->root.attributes.push_back({ std::string(a.name), std::string(a.value) });
    }
    DroppedText dropped;
    std::vector<std::unique_ptr<juce::XmlElement>> parameterElements;
    for (const auto& child : root.children) {
        if (child.isText()) {
            countText(child, root.name, dropped);
            continue;
        }
        auto element = keep(child, dropped);
        const auto* id = child.attribute("id");
        if (id != nullptr && std::find(parameterIds.begin(), parameterIds.end(), *id) != parameterIds.end()) {
            // The framework's migrations look for "PARAM" without case.
            auto e = std::make_unique<juce::XmlElement>(
                sonvale::xml::namesEqualIgnoringCase(child.name, "PARAM") ? "PARAM" : "other");
            for (auto& a : element.attributes) {
                a.inTree = isParameterAttribute(a.name);
                if (a.inTree)
                    e->setAttribute(juce::Identifier(utf8(a.name)), utf8(std::exchange(a.value, {})));
            }
            element.treeChild = static_cast<int>(parameterElements.size());
            parameterElements.push_back(std::move(e));
        }
        parts->root.children.push_back(std::move(element));
    }
    // Prepending is constant time; appending walks the list.
    for (auto e = parameterElements.rbegin(); e != parameterElements.rend(); ++e)
        xml->prependChildElement(e->release());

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
    {
        std::lock_guard lock(keptLock);
        parameters.replaceState(treeOf(*xml));
        kept = std::move(parts);
    }
    if (dropped.characters > 0)
        sonvale::log::writef(sonvale::log::Level::warning, sonvale::log::Dest::systemLog,
            "[Sonvale] saved state: %d characters of text this version does not keep were dropped, the first inside <%s>",
            dropped.characters, sonvale::log::escaped(dropped.firstTag).c_str());
    keepTreeWithinReadBound();
    remoteCodecForced.store(false);

    claimInstanceId(savedId, wasStreaming);
}

void SonvaleProcessor::keepTreeWithinReadBound()
{
    // The tree keeps what a later version may add (attributes, elements), at
    // any size and count the read took: measured as the save writes it, and
    // held to the bounds the next read checks, without writing it.
    namespace savedstate = sonvale::savedstate;
    Measure written;
    writeState(written);
    if (written.bytes <= savedstate::kMaxXmlBytes - kInstanceIdRoomBytes && written.elements <= savedstate::kMaxElements
        && written.attributes <= savedstate::kMaxAttributes
        && written.mostOnOne <= savedstate::kMaxAttributesPerElement && written.depth <= savedstate::kMaxDepth)
        return;
    const int choice = currentCodecChoice();
    juce::ValueTree tree(parameters.state.getType());
    if (choice >= 0)
        tree.appendChild(juce::ValueTree("PARAM", { { "id", "codec" }, { "value", choice } }), nullptr);
    {
        std::lock_guard lock(keptLock);
        // The root keeps the name it was read with.
        std::shared_ptr<Kept> bare;
        if (kept != nullptr) {
            bare = std::make_shared<Kept>();
            bare->root.name = kept->root.name;
        }
        parameters.replaceState(tree);
        kept = std::move(bare);
    }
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
