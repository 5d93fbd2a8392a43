// sonvale-sheetgallery: the share card, level meters and sheets in one real
// window, for screenshots under Xvfb in any shipped language.
//
//   sonvale-sheetgallery --lang TAG --out FILE.png
//
// Prints "glyphs: all drawn" when every character shown comes from a face
// that has it, else the missing ones (exit 1); "labels: all fit" when no
// settings label is cut or squeezed below 90 % and both offline-bounce
// cells fit at 100 %, else the ones that do not (exit 1); and "clipboard:
// LINK" after the share fallback (no share picker here) copied the share
// link. Share cards with outside names (Hebrew, Arabic, emoji, decomposed
// accents, mixed directions) are in the shot. Needs a display (xvfb-run).
#include "plugin/sheets/AnnouncementSheet.h"
#include "plugin/sheets/AppInstallSheet.h"
#include "plugin/sheets/MetersPanelComponent.h"
#include "plugin/uikit/Palette.h"
#include "plugin/sheets/SettingsPreferences.h"
#include "plugin/sheets/SettingsSheet.h"
#include "plugin/editor/Share.h"
#include "plugin/sheets/ShareCard.h"
#include "plugin/sheets/StateSheet.h"
#include "plugin/sheets/StopConfirmSheet.h"
#include "plugin/prefs/UiLanguage.h"
#include "plugin/uikit/VoidLookAndFeel.h"
#include "tools/vst3host/X11Screenshot.h"

#include <cmath>
#include <cstdio>

namespace {

using namespace sonvale;
using namespace sonvale::ui;

// The English text is the lookup key, and juce::translate returns it unchanged when there is no
// translation. The lookup happens at the call, so the language has to be applied before any spec
// is built.
juce::String tr(const char* key) { return juce::translate(key); }

// Stream names from outside the translations.
const char* const kOutsideNames[] = {
    "\xd7\x9e\xd7\x99\xd7\xa7\xd7\xa1 \xd7\xa1\xd7\x95\xd7\xa4\xd7\x99 \xd8\xa7\xd9\x84\xd9\x85\xd8\xb2\xd9\x8a\xd8\xac "
    "\xd8\xa7\xd9\x84\xd9\x86\xd9\x87\xd8\xa7\xd8\xa6\xd9\x8a Mix 2",
    "\xf0\x9f\x8e\xa7 Mix \xf0\x9f\x94\xa5 final",
    "Cafe\xcc\x81 mix \xe6\x9c\x80\xe7\xb5\x82",
};

StateSheet::Spec noNetworkSpec()
{
    StateSheet::Spec s;
    s.icon = StateSheet::Spec::Icon::Cloud;
    s.iconColour = Pal::Warn;
    s.title = tr("Stop streaming?");
    s.cause = tr("Start streaming here. Your 6-digit code, QR code and link appear in this window.");
    s.primaryLabel = tr("Stop streaming");
    s.secondaryLabel = tr("Cancel");
    return s;
}

AnnouncementSheet::Spec announcementSpec()
{
    AnnouncementSheet::Spec s;
    s.severity = AnnouncementSheet::Spec::Severity::Important;
    s.title = tr("Listeners join from anywhere with a code or a link");
    s.body = tr("Open the Sonvale app on a phone or tablet on this Wi-Fi. Your stream is on its list.");
    s.linkLabel = tr("Get the Sonvale app");
    s.footnote = "2026-03-05";
    return s;
}

SettingsSheet::Model settingsModel()
{
    SettingsSheet::Model m;
    m.version = "1.0.22";
    m.streamActive = true;
    m.uiScaleIndex = 1;
    settingsprefs::fillLanguage(m);
    return m;
}

// Holds every component of the shot and a list of the texts they show. The list is filled once in
// the constructor, so a text set later would be drawn but not checked for glyphs. A component
// added here needs its texts added to that list as well.
class Gallery : public juce::Component {
public:
    Gallery()
        : stop(3), state(noNetworkSpec()), announcement(announcementSpec(), 380), settings(settingsModel())
    {
        cards[0].setKind(sonvale::ui::ShareCard::Kind::WifiIdle);
        cards[1].setStreamName("Studio A mix bus");
        cards[1].setKind(sonvale::ui::ShareCard::Kind::WifiLive);
        cards[2].setKind(sonvale::ui::ShareCard::Kind::RemoteIdle);
        for (auto& c : cards)
            addAndMakeVisible(c);
        for (int i = 0; i < 3; ++i) {
            // The names are raw UTF-8 bytes, which the plain char constructor of juce::String
            // would not decode.
            names[i].setStreamName(juce::String::fromUTF8(kOutsideNames[i]));
            names[i].setKind(sonvale::ui::ShareCard::Kind::WifiLive);
            // The first name gets a full card and the other two compact ones, so both forms are
            // shown with outside text.
            names[i].setCompact(i > 0);
            addAndMakeVisible(names[i]);
            // Read back from the label after name, kind and compact form are set, so the check
            // sees what the card really shows.
            texts.add(names[i].title.getText());
        }
        meters2.setChannelCount(2);
        meters12.setChannelCount(12);
        const float levels[] = { 1.0f, 0.3f, 0.1f, 0.05f, 0.5f, 0.7f, 0.02f, 0.2f, 0.9f, 0.004f, 0.6f, 0.15f };
        for (int i = 0; i < 12; ++i) {
            meters2.setLevel(i, levels[i]);
            meters12.setLevel(i, levels[i]);
        }
        meters2.updateAnimation();
        meters12.updateAnimation();
        for (auto* c : std::initializer_list<juce::Component*> { &meters2, &meters12, &stop, &state, &announcement,
                                                                  &app, &settings })
            addAndMakeVisible(c);
        for (auto* l : std::initializer_list<juce::Label*> { &stop.title, &stop.count, &stop.note, &state.title,
                                                              &state.cause, &announcement.title, &announcement.body,
                                                              &app.title, &app.body, &settings.title,
                                                              &settings.streamingHead, &settings.recTitle,
                                                              &settings.recDesc, &settings.recNote, &settings.stopTitle,
                                                              &settings.stopDesc, &settings.bounceHead,
                                                              &settings.bounceDesc, &settings.windowHead,
                                                              &settings.scaleTitle, &settings.languageTitle,
                                                              &settings.footer, &cards[0].title, &cards[0].body,
                                                              &cards[2].title, &cards[2].body, &cards[1].body })
            texts.add(l->getText());
        for (auto* b : std::initializer_list<juce::Button*> { &stop.tick, &stop.cancelButton, &stop.stopButton,
                                                               &cards[1].qrButton, &cards[0].appButton,
                                                               &app.closeButton, &announcement.linkButton })
            texts.add(b->getButtonText());
        // These texts are not read from a component but looked up by key. Joining two of them into
        // one entry does no harm, since the glyph check goes character by character.
        texts.add(tr("LEVEL"));
        texts.add(tr("Pause stream") + tr("Stream a fast preview"));
        // Comes last because it calls resized() at once, and the heights asked for there depend on
        // the names and kinds set above.
        setSize(1540, 940);
    }

    // Lays out columns from the top down. Cards get a fixed width of 440 and the height they ask
    // for, while sheets keep their own size and are only moved. Each position starts from the
    // bottom edge of the item above, so a taller item pushes the rest down instead of covering
    // them.
    void resized() override
    {
        int y = 16;
        for (auto& c : cards) {
            c.setBounds(16, y, 440, c.preferredHeight(440));
            y = c.getBottom() + 12;
        }
        // The loop already left 12 pixels below the last card, so the meters start 20 below it.
        // They span x from 16 to 126 and from 140 to 394, inside the card column that ends at 456.
        meters2.setBounds(16, y + 8, 110, 300);
        meters12.setBounds(140, y + 8, 254, 300);

        // Settings has to be placed before app, whose position is read from its bottom edge. The
        // same holds for stop, state and announcement.
        place(settings, 480, 16);
        place(app, 480, settings.getBottom() + 24);
        place(stop, 1064, 16);
        place(state, 1050, stop.getBottom() + 24);
        place(announcement, 1090, state.getBottom() + 24);
        int ny = announcement.getBottom() + 24;
        for (auto& c : names) {
            c.setBounds(1064, ny, 440, c.preferredHeight(440));
            ny = c.getBottom() + 8;
        }
    }

    // JUCE paints a parent before its children, so these rounded panels end up behind the sheets.
    void paint(juce::Graphics& g) override
    {
        g.fillAll(Pal::Void);
        for (auto* c : std::initializer_list<juce::Component*> { &stop, &state, &announcement, &app, &settings }) {
            const auto box = c->getBounds().toFloat();
            g.setColour(Pal::Surface);
            g.fillRoundedRectangle(box, 14.0f);
            g.setColour(Pal::Line);
            // Moving the outline in by half a pixel centres the 1-pixel stroke on whole pixels, so
            // it stays sharp and inside the filled box.
            g.drawRoundedRectangle(box.reduced(0.5f), 14.0f, 1.0f);
        }
    }

    // Returns the hex code of each character that at least one of the four fonts lacks, or an
    // empty string if there is none. A character that occurs again in the texts is listed again.
    juce::String missingGlyphs() const
    {
        juce::String missing;
        for (const auto& text : texts) {
            const auto drawn = shapedLine(text); // the characters drawn
            // getAndAdvance reads one whole code point and moves on, so an emoji counts as one
            // character. The isEmpty test comes first and stops the loop at the terminator.
            for (auto p = drawn.getCharPointer(); !p.isEmpty();) {
                const auto c = p.getAndAdvance();
                if (juce::CharacterFunctions::isWhitespace(c))
                    continue;
                for (const auto& f : { font(TextRole::Label), font(TextRole::Body, SemiBold), font(TextRole::Caption), font(TextRole::Title, SemiBold) })
                    if (!detail::hasGlyph(f, c)) {
                        missing << juce::String::toHexString(static_cast<int>(c)) << " ";
                        // Leaves only the loop over the fonts, so one occurrence isn't reported
                        // four times.
                        break;
                    }
            }
        }
        return missing;
    }

    // Settings labels drawn narrower than their text: the offline-bounce cells
    // must fit at 100 %, one-line labels at 90 % or more (wrapped ones wrap).
    juce::String squeezedLabels() const
    {
        juce::String out;
        const auto& items = settings.bounce.getItems();
        for (int i = 0; i < items.size(); ++i) {
            // Any excess is reported here. A text needing 125 in a cell of 100 prints 80%, and one
            // needing 100.4 is still listed although the figure rounds to 100%.
            const float need = textWidth(font(TextRole::Small, SemiBold), items[i]);
            const int room = settings.bounce.textArea(i).getWidth();
            if (need > static_cast<float>(room))
                out << "\"" << items[i] << "\" " << juce::roundToInt(100.0f * static_cast<float>(room) / need) << "% ";
        }
        for (auto* l : std::initializer_list<const juce::Label*> { &settings.title, &settings.streamingHead,
                                                                    &settings.bounceHead, &settings.windowHead,
                                                                    &settings.languageTitle }) {
            const float need = textWidth(l->getFont(), l->getText());
            // A label draws its text inside its border, so the border doesn't count as room.
            const float room = static_cast<float>(l->getWidth() - l->getBorderSize().getLeftAndRight());
            // The test for need above zero keeps an empty label from dividing by zero, and hidden
            // labels are skipped. With a need of 100, a room of 90 passes and a room of 89 is
            // reported as 89%.
            if (l->isVisible() && need > 0.0f && room / need < 0.9f)
                out << "\"" << l->getText() << "\" " << juce::roundToInt(100.0f * room / need) << "% ";
        }
        return out;
    }

    juce::Component& shareAnchor() { return cards[1].qrButton; }

private:
    static void place(juce::Component& c, int x, int y) { c.setTopLeftPosition(x, y); }

    ShareCard cards[3];
    ShareCard names[3];
    MetersPanelComponent meters2, meters12;
    StopConfirmSheet stop;
    StateSheet state;
    AnnouncementSheet announcement;
    AppInstallSheet app;
    SettingsSheet settings;
    juce::StringArray texts;
};

// Takes the shot once, runs the two checks and ends the message loop. It holds the gallery by
// reference, so the gallery has to outlive it; main declares them in that order.
class Shooter : private juce::Timer {
public:
    // The callback can only come once the message loop runs. The 800 ms give the window time to
    // appear and be painted before it is grabbed.
    Shooter(Gallery& g, juce::File f) : gallery(g), out(std::move(f)) { startTimer(800); }
    // Starts as a failure and becomes 0 only after the PNG was written. The checks that follow can
    // set it back to 1 but never to 0.
    int status = 1;

private:
    void timerCallback() override
    {
        // JUCE timers repeat until stopped, and this one must fire just once.
        stopTimer();
        // The Share button's path: no picker here, so the link is copied.
        const juce::String code = "012345";
        // The link is copied only when show() returns false. The line prints what is read back
        // from the clipboard, not the code, so it shows that the copy arrived. A missing line
        // doesn't change the exit status.
        if (!share::show(code, gallery.shareAnchor()) && share::copyLink(code))
            std::printf("clipboard: %s\n", juce::SystemClipboard::getTextFromClipboard().toRawUTF8());
        const auto image = vst3host::grabWindow(gallery);
        if (image.isValid()) {
            // FileOutputStream appends to an existing file, so an older screenshot has to be
            // removed first or the new image would land behind it.
            out.deleteFile();
            juce::FileOutputStream stream(out);
            juce::PNGImageFormat png;
            if (stream.openedOk() && png.writeImageToStream(image, stream)) {
                std::printf("screenshot: %s %dx%d\n", out.getFullPathName().toRawUTF8(), image.getWidth(),
                            image.getHeight());
                status = 0;
            }
        } else {
            std::fprintf(stderr, "screenshot: nothing to grab\n");
        }
        // Both checks run even when the screenshot failed, so one run reports every problem.
        const auto missing = gallery.missingGlyphs();
        if (missing.isEmpty()) {
            std::printf("glyphs: all drawn\n");
        } else {
            std::printf("glyphs missing: %s\n", missing.toRawUTF8());
            status = 1;
        }
        const auto squeezed = gallery.squeezedLabels();
        if (squeezed.isEmpty()) {
            std::printf("labels: all fit\n");
        } else {
            std::printf("labels squeezed: %s\n", squeezed.toRawUTF8());
            status = 1;
        }
        std::fflush(stdout);
        // Only asks the loop to end. main continues after runDispatchLoop() returns and then reads
        // the status.
        juce::MessageManager::getInstance()->stopDispatchLoop();
    }

    Gallery& gallery;
    juce::File out;
};

} // namespace

// Returns 0 when the image was written and both checks passed, 1 when one of these failed, and 2
// for a missing --out or no display.
int main(int argc, char** argv)
{
    juce::String lang, out;
    // Arguments are read in pairs, and i + 1 < argc keeps the value in range. With "--out a.png
    // --lang" argc is 4, so the loop ends at i = 3 and the lone --lang is ignored. An unknown
    // option is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const juce::String a(argv[i]);
        if (a == "--lang")
            lang = argv[i + 1];
        else if (a == "--out")
            out = argv[i + 1];
    }
    if (out.isEmpty()) {
        std::fprintf(stderr, "usage: sonvale-sheetgallery --lang TAG --out FILE.png\n");
        return 2;
    }
    // Runs before JUCE is started and also serves as the display check.
    if (!vst3host::defineWindowManagerAtoms()) {
        std::fprintf(stderr, "sonvale-sheetgallery needs a display\n");
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI gui;
    // English is the empty tag. This has to come before the Gallery, whose constructor looks up
    // its texts.
    uilanguage::applyTag(lang == "en" ? juce::String() : lang);
    int status = 1;
    {
        // Declared before the gallery and so destroyed after it, which keeps the look and feel
        // alive as long as components may use it. The inner block ends all of this before the
        // language is reset and JUCE shuts down.
        DefaultLookAndFeelScope scope;
        Gallery gallery;
        // Set before addToDesktop, because JUCE asks for a semi-transparent window when a
        // component isn't opaque. The promise holds since paint() fills the whole area.
        gallery.setOpaque(true);
        gallery.addToDesktop(juce::ComponentPeer::windowHasTitleBar);
        gallery.setVisible(true);
        // getChildFile resolves a relative name against the working directory and takes an
        // absolute path as it is.
        Shooter shooter(gallery, juce::File::getCurrentWorkingDirectory().getChildFile(out));
        juce::MessageManager::getInstance()->runDispatchLoop();
        status = shooter.status;
        gallery.removeFromDesktop();
    }
    uilanguage::applyTag({});
    return status;
}
