// sonvale-sheetgallery: the share card, level meters and sheets in one real
// window, for screenshots under Xvfb in any shipped language.
//
//   sonvale-sheetgallery --lang TAG --out FILE.png
//
// Prints "glyphs: all drawn" when every character shown comes from a face
// that has it, else the missing ones (exit 1), and "clipboard: LINK" after
// the share fallback (no share picker here) copied the share link. Needs a
// display (xvfb-run).
#include "plugin/ui/AnnouncementSheet.h"
#include "plugin/ui/AppInstallSheet.h"
#include "plugin/ui/MetersPanelComponent.h"
#include "plugin/ui/Palette.h"
#include "plugin/ui/SettingsPreferences.h"
#include "plugin/ui/SettingsSheet.h"
#include "plugin/ui/Share.h"
#include "plugin/ui/ShareCard.h"
#include "plugin/ui/StateSheet.h"
#include "plugin/ui/StopConfirmSheet.h"
#include "plugin/ui/UiLanguage.h"
#include "plugin/ui/VoidLookAndFeel.h"
#include "tools/vst3host/X11Screenshot.h"

#include <cstdio>

namespace {

using namespace sonvale;
using namespace sonvale::ui;

juce::String tr(const char* key) { return juce::translate(key); }

StateSheet::Spec noNetworkSpec()
{
    StateSheet::Spec s;
    s.icon = 2;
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
    s.kind = 1;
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

class Gallery : public juce::Component {
public:
    Gallery()
        : stop(3), state(noNetworkSpec()), announcement(announcementSpec(), 380), settings(settingsModel())
    {
        cards[0].setKind(0);
        cards[1].setStreamName("Studio A mix bus");
        cards[1].setKind(1);
        cards[2].setKind(2);
        for (auto& c : cards)
            addAndMakeVisible(c);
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
        texts.add(tr("LEVEL"));
        texts.add(tr("Pause stream") + tr("Stream a fast preview"));
        setSize(1540, 940);
    }

    void resized() override
    {
        int y = 16;
        for (auto& c : cards) {
            c.setBounds(16, y, 440, c.preferredHeight(440));
            y = c.getBottom() + 12;
        }
        meters2.setBounds(16, y + 8, 110, 300);
        meters12.setBounds(140, y + 8, 254, 300);
        place(settings, 480, 16);
        place(app, 480, settings.getBottom() + 24);
        place(stop, 1064, 16);
        place(state, 1050, stop.getBottom() + 24);
        place(announcement, 1090, state.getBottom() + 24);
    }

    void paint(juce::Graphics& g) override
    {
        g.fillAll(Pal::Void);
        for (auto* c : std::initializer_list<juce::Component*> { &stop, &state, &announcement, &app, &settings }) {
            const auto box = c->getBounds().toFloat();
            g.setColour(Pal::Surface);
            g.fillRoundedRectangle(box, 14.0f);
            g.setColour(Pal::Line);
            g.drawRoundedRectangle(box.reduced(0.5f), 14.0f, 1.0f);
        }
    }

    juce::String missingGlyphs() const
    {
        juce::String missing;
        for (const auto& text : texts)
            for (auto p = text.getCharPointer(); !p.isEmpty();) {
                const auto c = p.getAndAdvance();
                if (juce::CharacterFunctions::isWhitespace(c))
                    continue;
                for (const auto& f : { font(2), font(3, SemiBold), font(0), font(5, SemiBold) })
                    if (!detail::hasGlyph(f, c)) {
                        missing << juce::String::toHexString(static_cast<int>(c)) << " ";
                        break;
                    }
            }
        return missing;
    }

    juce::Component& shareAnchor() { return cards[1].qrButton; }

private:
    static void place(juce::Component& c, int x, int y) { c.setTopLeftPosition(x, y); }

    ShareCard cards[3];
    MetersPanelComponent meters2, meters12;
    StopConfirmSheet stop;
    StateSheet state;
    AnnouncementSheet announcement;
    AppInstallSheet app;
    SettingsSheet settings;
    juce::StringArray texts;
};

class Shooter : private juce::Timer {
public:
    Shooter(Gallery& g, juce::File f) : gallery(g), out(std::move(f)) { startTimer(800); }
    int status = 1;

private:
    void timerCallback() override
    {
        stopTimer();
        // The Share button's path: no picker here, so the link is copied.
        const juce::String code = "012345";
        if (!share::show(code, gallery.shareAnchor()) && share::copyLink(code))
            std::printf("clipboard: %s\n", juce::SystemClipboard::getTextFromClipboard().toRawUTF8());
        const auto image = vst3host::grabWindow(gallery);
        if (image.isValid()) {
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
        const auto missing = gallery.missingGlyphs();
        if (missing.isEmpty()) {
            std::printf("glyphs: all drawn\n");
        } else {
            std::printf("glyphs missing: %s\n", missing.toRawUTF8());
            status = 1;
        }
        std::fflush(stdout);
        juce::MessageManager::getInstance()->stopDispatchLoop();
    }

    Gallery& gallery;
    juce::File out;
};

} // namespace

int main(int argc, char** argv)
{
    juce::String lang, out;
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
    if (!vst3host::defineWindowManagerAtoms()) {
        std::fprintf(stderr, "sonvale-sheetgallery needs a display\n");
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI gui;
    uilanguage::applyTag(lang == "en" ? juce::String() : lang);
    int status = 1;
    {
        DefaultLookAndFeelScope scope;
        Gallery gallery;
        gallery.setOpaque(true);
        gallery.addToDesktop(juce::ComponentPeer::windowHasTitleBar);
        gallery.setVisible(true);
        Shooter shooter(gallery, juce::File::getCurrentWorkingDirectory().getChildFile(out));
        juce::MessageManager::getInstance()->runDispatchLoop();
        status = shooter.status;
        gallery.removeFromDesktop();
    }
    uilanguage::applyTag({});
    return status;
}
