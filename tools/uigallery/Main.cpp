// sonvale-uigallery: the UI kit's components in one real window, for
// screenshots under Xvfb in any shipped language.
//
//   sonvale-uigallery --lang TAG --out FILE.png
//
// Prints "glyphs: all drawn" when every character of every text shown comes
// from a face that has it (no replacement box), else each missing character,
// and exits 1. Needs a display (xvfb-run).
#include "plugin/ui/Controls.h"
#include "plugin/ui/Palette.h"
#include "plugin/ui/SheetOverlay.h"
#include "plugin/ui/StatusArea.h"
#include "plugin/ui/TextFormat.h"
#include "plugin/ui/TextWrap.h"
#include "plugin/ui/UiLanguage.h"
#include "plugin/ui/VoidLookAndFeel.h"
#include "tools/vst3host/X11Screenshot.h"

#include <cstdio>

namespace {

using namespace sonvale;
using namespace sonvale::ui;

juce::String tr(const char* key) { return juce::translate(key); }

status::Area sampleArea()
{
    status::Facts f;
    f.state = 2;
    f.codecText = uifmt::codecLabel("AAC 256 kbps (Apple)");
    f.listenersText = uifmt::listenersText(3);
    f.listenersDropping = true;
    f.codeFailed = true;
    f.service = netsvcstatus::Why::not_responding;
    f.phoneUnreachable = true;
    return status::build(f);
}

class Gallery : public juce::Component {
public:
    Gallery()
        : segmented({ tr("Live"), tr("Ready"), tr("Remote") })
        , drop({ uifmt::codecLabel("AAC 256 kbps (Apple)"), uifmt::codecLabel("Lossless PCM"), "Opus 128 kbps" })
        , gear(IconButton::gear, tr("Close"))
        , help(IconButton::help, tr("Notices"))
        , link(tr("Download update"))
    {
        segmented.setTextType(3);
        segmented.setSelected(2);
        gear.warningDot = true;
        on.setToggleState(true, juce::dontSendNotification);
        juce::String token;
        for (int i = 0; i < 200; ++i)
            token << juce::String::charToString(static_cast<juce::juce_wchar>('a' + i % 26));
        sheetdetail::styleText(wrapped, 3, Pal::Cream);
        wrapped.setMinimumHorizontalScale(1.0f);
        wrapped.setJustificationType(juce::Justification::topLeft);
        wrapped.setText(tr("No Wi-Fi address found. Connect this computer to Wi-Fi or Ethernet, then try again.") + " "
                            + token,
                        juce::dontSendNotification);
        const auto area = sampleArea();
        statusArea.setArea(area);
        notices.setNotices(area.notices, 340);
        for (auto* c : std::initializer_list<juce::Component*> { &segmented, &drop, &gear, &help, &close, &on, &off,
                                                                  &link, &wrapped, &statusArea, &notices })
            addAndMakeVisible(c);

        auto card = std::make_unique<SpaceWrapLabel>();
        sheetdetail::styleText(*card, 2, Pal::Smoke);
        card->setMinimumHorizontalScale(1.0f);
        card->setJustificationType(juce::Justification::topLeft);
        card->setText(uifmt::formatDate(1772668800, juce::String()) + " " + tr("Sonvale Connect needs an update. Run "
                                                                               "the Sonvale installer again. Wi-Fi "
                                                                               "works without it, but Windows "
                                                                               "Firewall may block phones."),
                      juce::dontSendNotification);
        overlay = std::make_unique<SheetOverlay>(std::move(card), 300, 110);
        addAndMakeVisible(*overlay);
        for (const auto& t : { segmented.getItems().joinIntoString(" "), drop.getItems().joinIntoString(" "),
                               tr("Download update"), wrapped.getText(), tr("Notices"), tr("Dismiss"),
                               uifmt::upperCase(tr("Notices"), {}), uifmt::formatDate(1772668800, {}), area.title,
                               area.detail, area.actionLabel() })
            texts.add(t);
        for (const auto& n : area.notices)
            texts.add(n.text + " " + n.actionLabel + " " + n.shortText);
        setSize(720, 600);
    }

    void resized() override
    {
        segmented.setBounds(20, 64, 320, 34);
        drop.setBounds(20, 110, 320, 32);
        gear.setBounds(360, 64, 32, 32);
        help.setBounds(400, 64, 32, 32);
        close.setBounds(440, 64, 32, 32);
        on.setBounds(480, 64, 40, 32);
        off.setBounds(520, 64, 40, 32);
        link.setBounds(360, 110, 200, 32);
        wrapped.setBounds(20, 160, 320, 250);
        notices.setTopLeftPosition(360, 160);
        notices.setSize(340, std::min(notices.getHeight(), 300));
        overlay->setBounds(getLocalBounds());
        overlay->setAnchoredBox({ 20, 420, 320, 110 });
        statusArea.setBounds(20, 556, 680, 32);
    }

    void paint(juce::Graphics& g) override
    {
        g.fillAll(Pal::Void);
        g.setColour(Pal::Cream);
        g.setFont(font(10));
        g.drawText("Sonvale", 20, 12, 300, 40, juce::Justification::centredLeft, false);
        sep::draw(g, area().title + area().detail, { 360, 12, 340, 40 }, font(2), Pal::Smoke,
                  juce::Justification::centredLeft, false, Pal::Pipe);
    }

    // Characters of the shown texts that no face draws.
    juce::String missingGlyphs() const
    {
        juce::String missing;
        for (const auto& text : texts)
            for (auto p = text.getCharPointer(); !p.isEmpty();) {
                const auto c = p.getAndAdvance();
                if (juce::CharacterFunctions::isWhitespace(c))
                    continue;
                for (const auto& f : { font(2), font(2, Bold), font(0) })
                    if (!detail::hasGlyph(f, c)) {
                        missing << juce::String::toHexString(static_cast<int>(c)) << " ";
                        break;
                    }
            }
        const auto pill = statusArea.pillText();
        for (auto p = pill.getCharPointer(); !p.isEmpty();)
            if (!detail::hasGlyph(monoFont(7, SemiBold), p.getAndAdvance()))
                missing << "pill ";
        return missing;
    }

private:
    const status::Area& area() const { return statusArea.getArea(); }

    Segmented segmented;
    DropField drop;
    IconButton gear, help;
    CloseButton close;
    Switch on, off;
    TextLink link;
    SpaceWrapLabel wrapped;
    StatusArea statusArea;
    NoticesList notices;
    std::unique_ptr<SheetOverlay> overlay;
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
        std::fprintf(stderr, "usage: sonvale-uigallery --lang TAG --out FILE.png\n");
        return 2;
    }
    if (!vst3host::defineWindowManagerAtoms()) {
        std::fprintf(stderr, "sonvale-uigallery needs a display\n");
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
