/*
 * Builds the settings popup from a copied model, in a left column for streaming and bounce and an
 * optional right one for scale and language. A change in a control is written to the model first
 * and then passed to the owner's callback, if one is set. Positions come from measured text
 * heights, so longer translations push the rows below them down. The constructor measures the
 * bounce texts and lays out once before it can settle the final height, and resized and paint
 * share that extra height.
 */
#include "plugin/sheets/SettingsSheet.h"

#include "plugin/product/ProductSettings.h"
#include "plugin/sheets/AppInstallSheet.h"
#include "plugin/uikit/Palette.h"
#include "plugin/uitext/TextFormat.h"
#include "plugin/prefs/UiLanguage.h"

namespace sonvale::ui {
namespace {


void styleRowText(juce::Label& l, const juce::String& text, TextRole type, juce::Colour colour)
{
    l.setText(text, juce::dontSendNotification);
    sheetdetail::styleText(l, type, colour);
    l.setJustificationType(juce::Justification::topLeft);
    // Stops the label from squeezing its text, which would no longer match the unsqueezed height
    // measured for the row.
    l.setMinimumHorizontalScale(1.0f);
}

} // namespace

// Initial values are set before the control handlers are installed, so filling the sheet cannot
// reach the owner's callbacks or save anything.
SettingsSheet::SettingsSheet(const Model& model)
    : bounce({ juce::translate("Pause stream"), juce::translate("Stream a fast preview") })
    , scale({ "100%", "125%", "150%" })
    , language(model.languageLabels)
    , siteLink(product::kSiteHost)
    , appLink(juce::translate("Get the Sonvale app"))
    , m(model)
{
    title.setText(juce::translate("Settings"), juce::dontSendNotification);
    sheetdetail::styleText(title, TextRole::Title, Pal::Cream);
    title.setFont(font(TextRole::Title, SemiBold));
    styleHead(streamingHead, juce::translate("Streaming"));
    styleRowText(recTitle, juce::translate("Allow listeners to record"), TextRole::Body, Pal::Cream);
    styleRowText(recDesc, juce::translate("Listeners can save what they hear in the Sonvale app"), TextRole::Small, Pal::Ash);
    styleRowText(recNote, juce::translate("Takes effect the next time you start streaming"), TextRole::Small, Pal::Smoke);
    styleRowText(stopTitle, juce::translate("Ask before stopping"), TextRole::Body, Pal::Cream);
    styleRowText(stopDesc, juce::translate("Only when listeners are connected"), TextRole::Small, Pal::Ash);
    styleHead(bounceHead, juce::translate("Offline bounce"));
    styleRowText(bounceDesc, bounceText(m.bouncePreview), TextRole::Small, Pal::Ash);
    styleHead(windowHead, juce::translate("Window"));
    styleRowText(scaleTitle, juce::translate("UI scale"), TextRole::Body, Pal::Cream);
    styleRowText(languageTitle, m.languageTitle, TextRole::Body, Pal::Cream);
    styleRowText(languageNote, m.languageNote, TextRole::Small, Pal::Smoke);
    footer.setText(juce::translate("Sonvale {version} | by Quillmark").replace("{version}", m.version), juce::dontSendNotification);
    sheetdetail::styleText(footer, TextRole::Small, Pal::Ash);
    // The footer gets only the width the two links leave, so it may shrink to three quarters
    // before it is cut.
    footer.setMinimumHorizontalScale(0.75f);

    recSwitch.setTitle(recTitle.getText());
    stopSwitch.setTitle(stopTitle.getText());
    bounce.setTitle(juce::translate("Offline bounce"));
    language.setTitle(m.languageTitle);

    recSwitch.setToggleState(m.allowRecording, juce::dontSendNotification);
    stopSwitch.setToggleState(m.askBeforeStopping, juce::dontSendNotification);
    // Index 1 is the preview and 0 the pause, in the order of the labels given to bounce above;
    // onChange below relies on the same order.
    bounce.setSelected(m.bouncePreview ? 1 : 0);

    for (auto* c : std::initializer_list<juce::Component*> { &title, &streamingHead, &recTitle, &recDesc, &stopTitle,
                                                              &stopDesc, &bounceHead, &bounceDesc, &recSwitch,
                                                              &stopSwitch, &bounce, &footer, &siteLink, &appLink })
        addAndMakeVisible(*c);
    addChildComponent(recNote);
    // Visibility is also a layout input: layoutRow gives a hidden label no height. It has to be
    // settled before the first setSize.
    recNote.setVisible(m.streamActive);

    if (hasWindowColumn()) {
        addAndMakeVisible(windowHead);
        if (m.showUiScale) {
            scale.setSelected(m.uiScaleIndex);
            addAndMakeVisible(scaleTitle);
            addAndMakeVisible(scale);
        }
        if (!m.languageLabels.isEmpty()) {
            language.setSelected(m.languageIndex);
            addAndMakeVisible(languageTitle);
            addAndMakeVisible(language);
            addChildComponent(languageNote);
            languageNote.setVisible(m.languageNote.isNotEmpty());
        }
    }

    recSwitch.onClick = [this] {
        m.allowRecording = recSwitch.getToggleState();
        if (onAllowRecord)
            onAllowRecord(m.allowRecording);
    };
    stopSwitch.onClick = [this] {
        m.askBeforeStopping = stopSwitch.getToggleState();
        if (onAskBeforeStopping)
            onAskBeforeStopping(m.askBeforeStopping);
    };
    bounce.onChange = [this](int i) {
        m.bouncePreview = i == 1;
        bounceDesc.setText(bounceText(m.bouncePreview), juce::dontSendNotification);
        resized();
        if (onBouncePreview)
            onBouncePreview(m.bouncePreview);
    };
    scale.onChange = [this](int i) {
        m.uiScaleIndex = i;
        if (onUiScale)
            onUiScale(i);
    };
    language.onChange = [this](int i) {
        m.languageIndex = i;
        // Reports only an index that has a code, since labels and codes are separate lists.
        if (i >= 0 && i < m.languageCodes.size() && onLanguage)
            onLanguage(m.languageCodes[i]);
    };
    siteLink.onClick = [this] {
        if (onOpenUrl) {
            // The local copy keeps the callable alive if the call destroys this sheet, and
            // onOpenUrl with it.
            auto call = onOpenUrl;
            call(product::kSiteRoot);
        }
    };
    appLink.onClick = [this] {
        if (onGetApp) {
            auto call = onGetApp; // the owner closes this popup first
            call();
        }
    };
    // A default that the owner can replace after construction.
    onOpenUrl = [](const juce::String& url) { openProductLink(url); };

    {
        // Reserves the height of the taller bounce text, so switching between the two moves
        // nothing. The probe needs the font and the 244 width that bounceDesc gets, or the
        // measurement would not fit it.
        juce::Label probe;
        sheetdetail::styleText(probe, TextRole::Small, Pal::Ash);
        probe.setText(bounceText(true), juce::dontSendNotification);
        const int a = labelHeight(probe, 244);
        probe.setText(bounceText(false), juce::dontSendNotification);
        reservedDescHeight = std::max(a, labelHeight(probe, 244));
    }
    // This runs resized at once, which places bounce so that its bottom can be read next.
    // Description space past 310 becomes extra height: a bottom of 250 and a reserve of 72 give
    // 322, so extra is 12 and the sheet 372 high. The second setSize then moves the footer down;
    // bounce stays, as its position does not depend on extra.
    setSize(560, 360);
    extra = std::max(0, bounce.getBottom() + reservedDescHeight - 310);
    if (extra > 0)
        setSize(560, 360 + extra);
}

SettingsSheet::~SettingsSheet() = default;

juce::String SettingsSheet::bounceText(bool preview) const
{
    return preview ? juce::translate("While your DAW bounces offline, listeners hear a real-time preview of the bounce.")
                   : juce::translate("While your DAW bounces offline, the stream pauses and resumes afterwards.");
}

bool SettingsSheet::hasWindowColumn() const { return m.showUiScale || !m.languageLabels.isEmpty(); }

void SettingsSheet::styleHead(juce::Label& label, const juce::String& text)
{
    // The language tag goes along because upper case depends on the language, as with the Turkish
    // dotted i.
    label.setText(uifmt::upperCase(text, uifmt::uiLanguageTag()), juce::dontSendNotification);
    sheetdetail::styleText(label, TextRole::Caption, Pal::Ash);
}

// Measures with the label's current font, so the label must be styled first.
int SettingsSheet::labelHeight(const juce::Label& label, int width)
{
    return sheetdetail::wrappedHeight(label.getText(), label.getFont(), width);
}

// Stacks the visible labels, centres them and the switch in a row at least 40 high, and returns
// the row's bottom for the next one. At y 88, labels of 18 and 16 sum to 34: the row is 40 high,
// the text starts at 91, the switch at 99, and 128 is returned.
int SettingsSheet::layoutRow(int y, std::initializer_list<juce::Label*> labels, Switch& sw)
{
    int sum = 0;
    for (auto* l : labels)
        if (l->isVisible())
            sum += labelHeight(*l, 200);
    const int h = std::max(40, sum);
    int ly = y + (h - sum) / 2;
    for (auto* l : labels) {
        if (!l->isVisible())
            continue;
        const int lh = labelHeight(*l, 200);
        l->setBounds(24, ly, 200, lh);
        ly += lh;
    }
    sw.setBounds(236, y + (h - 18) / 2, 32, 18);
    return y + h;
}

void SettingsSheet::resized()
{
    title.setBounds(24, 20, 464, 26);
    streamingHead.setBounds(24, 64, 244, 16);
    const int recBottom = layoutRow(88, { &recTitle, &recDesc, &recNote }, recSwitch);
    const int stopBottom = layoutRow(recBottom + 2, { &stopTitle, &stopDesc }, stopSwitch);
    bounceHead.setBounds(24, stopBottom + 10, 244, 16);
    bounce.setBounds(24, bounceHead.getBottom() + 8, 244, 28);
    bounceDesc.setBounds(24, bounce.getBottom() + 6, 244, std::max(reservedDescHeight, labelHeight(bounceDesc, 244)));

    if (hasWindowColumn()) {
        windowHead.setBounds(292, 64, 244, 16);
        // Without the scale row the language title moves up to this start.
        int y = 86;
        if (m.showUiScale) {
            scaleTitle.setBounds(292, 86, 244, labelHeight(scaleTitle, 244));
            scale.setBounds(292, scaleTitle.getBottom() + 6, 244, 28);
            y = scale.getBottom() + 8;
        }
        if (!m.languageLabels.isEmpty()) {
            languageTitle.setBounds(292, y, 244, std::max(18, labelHeight(languageTitle, 244)));
            language.setBounds(292, languageTitle.getBottom() + 6, 244, 28);
            languageNote.setBounds(292, language.getBottom() + 4, 244, labelHeight(languageNote, 244));
        }
    }

    const int fy = 332 + extra;
    // The links are placed from the right edge at 536, where the separator also ends, and the
    // footer text takes the rest, ending 16 before the site link. With links 120 and 90 wide they
    // start at 416 and 310, and the footer is 270 wide, from 24 to 294. The max keeps its width
    // from going below zero when the links are very wide.
    const int appW = appLink.idealWidth(), siteW = siteLink.idealWidth();
    appLink.setBounds(536 - appW, fy, appW, 16);
    siteLink.setBounds(appLink.getX() - 16 - siteW, fy, siteW, 16);
    footer.setBounds(24, fy, std::max(40, 520 - appW - siteW) - 40, 16);
}

void SettingsSheet::paint(juce::Graphics& g)
{
    g.setColour(Pal::Soot);
    // Uses the same extra as the footer row, so the line stays 10 above it at any height.
    g.fillRect(24, 322 + extra, 512, 1);
}

} // namespace sonvale::ui
