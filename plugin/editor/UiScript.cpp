// The test host's handle on open editors (SONVALE_TEST_UI=1 only): press a
// control by component id, title or text, read the view's state, change the
// UI language. Exported unmangled so a host can find it with dlsym.
#include "plugin/PluginProcessor.h"
#include "plugin/stream/StreamController.h"
#include "plugin/editor/CheckConnectionPopup.h"
#include "plugin/editor/SonvaleEditor.h"
#include "plugin/prefs/UiLanguage.h"

#include <cstring>
#include <memory>

namespace {

bool matches(juce::Component& c, const juce::String& target, int& segment)
{
    segment = -1;
    if (c.getComponentID() == target || c.getTitle() == target)
        return true;
    if (auto* b = dynamic_cast<juce::Button*>(&c))
        return b->getButtonText() == target;
    if (auto* s = dynamic_cast<sonvale::ui::Segmented*>(&c)) {
        segment = s->getItems().indexOf(target);
        return segment >= 0;
    }
    return false;
}

// Depth first, front-most children first, so a sheet's buttons win over the
// view's controls underneath.
juce::Component* find(juce::Component& root, const juce::String& target, int& segment)
{
    for (int i = root.getNumChildComponents(); --i >= 0;) {
        auto* child = root.getChildComponent(i);
        if (!child->isVisible())
            continue;
        if (auto* hit = find(*child, target, segment))
            return hit;
        if (matches(*child, target, segment))
            return child;
    }
    return nullptr;
}

juce::String press(SonvaleEditor& editor, const juce::String& target)
{
    int segment = -1;
    auto* c = find(editor, target, segment);
    if (c == nullptr)
        return "missing";
    if (!c->isEnabled())
        return "disabled";
    if (auto* s = dynamic_cast<sonvale::ui::Segmented*>(c)) {
        s->choose(segment >= 0 ? segment : (s->getSelected() + 1) % s->getItems().size());
        return "ok";
    }
    if (auto* b = dynamic_cast<juce::Button*>(c)) {
        // As a click delivers it: toggles flip, then onClick runs.
        if (b->getClickingTogglesState())
            b->setToggleState(!b->getToggleState(), juce::sendNotification);
        if (b->onClick)
            b->onClick();
        return "ok";
    }
    return "not a control";
}

// JSON as every reader takes it, in plain ASCII. juce::JSON writes BEL as
// "\a", which JSON does not have: a name holding one broke the test's reader.
juce::String jsonUnit(juce::juce_wchar unit)
{
    return "\\u" + juce::String::toHexString(static_cast<int>(unit)).paddedLeft('0', 4);
}

juce::String json(const juce::String& text)
{
    juce::String out("\"");
    for (auto p = text.getCharPointer(); !p.isEmpty();) {
        const auto c = p.getAndAdvance();
        switch (c) {
        case '"': out << "\\\""; break;
        case '\\': out << "\\\\"; break;
        case '\b': out << "\\b"; break;
        case '\f': out << "\\f"; break;
        case '\n': out << "\\n"; break;
        case '\r': out << "\\r"; break;
        case '\t': out << "\\t"; break;
        default:
            if (c >= 0x20 && c < 0x7f)
                out << juce::String::charToString(c);
            else if (c <= 0xFFFF)
                out << jsonUnit(c);
            else // above the first plane: a surrogate pair
                out << jsonUnit(0xD800 + ((c - 0x10000) >> 10)) << jsonUnit(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    return out << "\"";
}

// A flat object of texts, numbers and flags, in its properties' order.
juce::String json(const juce::NamedValueSet& properties)
{
    juce::StringArray members;
    for (const auto& member : properties)
        members.add(json(member.name.toString()) + ": "
                    + (member.value.isString() ? json(member.value.toString()) : juce::JSON::toString(member.value, true)));
    return "{" + members.joinIntoString(", ") + "}";
}

juce::String state(SonvaleEditor& editor)
{
    auto& p = dynamic_cast<SonvaleProcessor&>(*editor.getAudioProcessor());
    auto* view = editor.getView();
    auto* controller = p.getController();
    auto* o = new juce::DynamicObject();
    juce::var v(o);
    o->setProperty("editors", SonvaleEditor::openEditorCount());
    o->setProperty("state", p.connectionState.load());
    o->setProperty("listeners", p.listenerCount.load());
    o->setProperty("port", controller != nullptr ? static_cast<int>(controller->lanServerPort()) : 0);
    o->setProperty("code", controller != nullptr ? juce::String(controller->activePairingCode()) : juce::String());
    o->setProperty("remote", view != nullptr && view->isRemoteMode());
    o->setProperty("sheet", view != nullptr && view->currentSheet() != nullptr);
    o->setProperty("stopConfirm", view != nullptr && view->isStopConfirmOpen());
    o->setProperty("button", view != nullptr ? view->startButton.getButtonText() : juce::String());
    // "Copied" for a while after the share link was copied.
    o->setProperty("copyLink", view != nullptr ? view->copyLinkButton.getButtonText() : juce::String());
    o->setProperty("codec", view != nullptr ? view->codecBox.getText() : juce::String());
    o->setProperty("name", view != nullptr ? view->nameField.getText() : juce::String());
    o->setProperty("caret", view != nullptr ? view->nameField.getCaretPosition() : 0);
    // Where the field draws the caret, in its own pixels (the view's scale 1).
    o->setProperty("caretX", view != nullptr ? static_cast<double>(view->nameField.caretX(view->nameField.getCaretPosition())) : 0.0);
    const auto chosen = view != nullptr ? view->nameField.getHighlightedRegion() : juce::Range<int>();
    o->setProperty("selection", juce::String(chosen.getStart()) + "-" + juce::String(chosen.getEnd()));
    o->setProperty("status", view != nullptr ? view->statusArea.stateText() : juce::String());
    o->setProperty("notices", view != nullptr ? static_cast<int>(view->statusArea.getArea().notices.size()) : 0);
    juce::StringArray notices;
    if (view != nullptr)
        for (const auto& n : view->statusArea.getArea().notices)
            notices.add(n.shortText.isNotEmpty() ? n.shortText : n.text);
    o->setProperty("noticeTexts", notices.joinIntoString(" | "));
    o->setProperty("firewall", view != nullptr ? static_cast<int>(view->getFirewallState()) : 0);
    o->setProperty("noticeLine", view != nullptr && view->noticeLine.isVisible() ? view->noticeLine.getButtonText() : juce::String());
    // The control of this editor that holds the keyboard ("" when none does):
    // its component id, else a button's text, else "other" (a sheet).
    auto* focused = juce::Component::getCurrentlyFocusedComponent();
    if (focused != nullptr && !editor.isParentOf(focused))
        focused = nullptr;
    juce::String focus;
    if (focused != nullptr) {
        auto* button = dynamic_cast<juce::Button*>(focused);
        focus = focused->getComponentID().isNotEmpty() ? focused->getComponentID()
            : button != nullptr                        ? "button " + button->getButtonText()
                                                       : juce::String("other");
    }
    o->setProperty("focus", focus);
    o->setProperty("banner", view != nullptr ? view->statusArea.getArea().banner.headline : juce::String());
    auto* check = view != nullptr && view->currentSheet() != nullptr
        ? dynamic_cast<CheckConnectionPopupContent*>(view->currentSheet()->getContent())
        : nullptr;
    o->setProperty("check", check == nullptr ? "none" : check->isRunning() ? "running" : "done");
    o->setProperty("checkTitle", check != nullptr ? juce::String::fromUTF8(check->getSheet().report.title.c_str()) : juce::String());
    o->setProperty("width", editor.getWidth());
    o->setProperty("height", editor.getHeight());
    // The scale an open popup menu is drawn at (0 without one), on the
    // desktop or inside the view, beside the name field's.
    double menuScale = 0.0;
    juce::Array<juce::Component*> places;
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        places.add(desktop.getComponent(i));
    if (view != nullptr)
        places.addArray(view->getChildren());
    for (auto* c : places)
        if (c != nullptr && c->getName() == "menu" && c->isShowing())
            menuScale = juce::Component::getApproximateScaleFactorForComponent(c);
    o->setProperty("menuScale", menuScale);
    o->setProperty("fieldScale",
                   view != nullptr ? static_cast<double>(juce::Component::getApproximateScaleFactorForComponent(&view->nameField)) : 0.0);
    return json(o->getProperties());
}

juce::String run(const juce::String& command)
{
    const auto editors = SonvaleEditor::openEditorList();
    const auto verb = command.upToFirstOccurrenceOf(" ", false, false);
    auto arg = command.fromFirstOccurrenceOf(" ", false, false).trim();
    if (verb == "language") {
        sonvale::uilanguage::applyTag(arg == "en" ? juce::String() : arg);
        SonvaleEditor::rebuildAllForLanguage(editors.isEmpty() ? nullptr : editors.getLast(), true);
        return "ok";
    }
    // "@N" picks the N-th open editor (oldest first); default the newest.
    int index = editors.size() - 1;
    if (arg.startsWithChar('@')) {
        index = arg.substring(1).getIntValue();
        arg = arg.fromFirstOccurrenceOf(" ", false, false).trim();
    }
    if (!juce::isPositiveAndBelow(index, editors.size()))
        return "no editor";
    if (verb == "press")
        return press(*editors[index], arg);
    if (verb == "menu") {
        // A help-menu item by number, as choosing it delivers it.
        if (auto* view = editors[index]->getView()) {
            view->helpMenuResult(arg.getIntValue());
            return "ok";
        }
        return "no view";
    }
    if (verb == "name") {
        // The stream name as a restored project or the track name gives it.
        if (auto* view = editors[index]->getView()) {
            view->nameField.setText(arg, true);
            return "ok";
        }
        return "no view";
    }
    if (verb == "clipboard")
        return json(juce::SystemClipboard::getTextFromClipboard());
    if (verb == "state")
        return state(*editors[index]);
    if (verb == "lanunreachable") {
        // What a phone's failed LAN report raises (no relay carries one for Wi-Fi).
        auto& p = dynamic_cast<SonvaleProcessor&>(*editors[index]->getAudioProcessor());
        if (auto* controller = p.getController()) {
            controller->raiseLanUnreachableNoticeForTesting();
            return "ok";
        }
        return "no controller";
    }
    return "unknown command";
}

} // namespace

extern "C" __attribute__((visibility("default"))) int sonvale_test_ui(const char* command, char* reply, int replySize)
{
    if (juce::SystemStats::getEnvironmentVariable("SONVALE_TEST_UI", {}) != "1" || command == nullptr || reply == nullptr
        || replySize <= 0)
        return -1;
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    if (mm == nullptr)
        return -2;
    juce::String answer;
    if (mm->isThisTheMessageThread()) {
        answer = run(juce::String::fromUTF8(command));
    } else {
        // The plug-in's message loop runs on a thread of its own: post, and
        // keep the hand-over alive for a late answer.
        struct Handover {
            juce::WaitableEvent done;
            juce::String answer;
        };
        auto h = std::make_shared<Handover>();
        juce::MessageManager::callAsync([h, c = juce::String::fromUTF8(command)] {
            h->answer = run(c);
            h->done.signal();
        });
        if (!h->done.wait(5000))
            return -3;
        answer = h->answer;
    }
    std::strncpy(reply, answer.toRawUTF8(), static_cast<size_t>(replySize - 1));
    reply[replySize - 1] = 0;
    return 0;
}
