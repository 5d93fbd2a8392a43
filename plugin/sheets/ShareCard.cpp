/*
 * Shows one of three layouts picked by kind, plus a compact form of the live one. The setters
 * ignore an unchanged value and otherwise lead to applyKind, at once or at the next change of
 * kind; it sets text, fonts, colours and visibility, then lays out and repaints. Sizes are
 * measured from the current label text and fonts, so kind, compact mode and name must be set
 * before preferredHeight is asked. That method and resized rely on the same margins and must
 * change together.
 */
#include "plugin/sheets/ShareCard.h"

#include "plugin/uikit/Palette.h"

#include <cmath>

namespace sonvale::ui {
namespace {

void noFocus(juce::Component& c)
{
    c.setWantsKeyboardFocus(false);
    c.setMouseClickGrabsKeyboardFocus(false);
}

// applyKind uses the stream name as the live title, so it asks here for the idle kinds.
juce::String titleText(ShareCard::Kind kind)
{
    return kind == ShareCard::Kind::RemoteIdle ? juce::translate("Listeners join from anywhere with a code or a link")
                     : juce::translate("Listen on any phone or tablet on this Wi-Fi");
}

juce::String bodyText(ShareCard::Kind kind, bool discoveryOff)
{
    // Without discovery the app's list does not show the stream: the QR code is the way in.
    if (kind == ShareCard::Kind::WifiLive && discoveryOff)
        return juce::translate("Scan the QR code with the Sonvale app on a phone or tablet on this Wi-Fi. Automatic "
                               "discovery is off, so your stream is not on the app's list.");
    switch (kind) {
    case ShareCard::Kind::WifiLive: return juce::translate("Open the Sonvale app on a phone or tablet on this Wi-Fi. Your stream is on its list.");
    case ShareCard::Kind::RemoteIdle: return juce::translate("Start streaming here. Your 6-digit code, QR code and link appear in this window.");
    case ShareCard::Kind::WifiIdle: break;
    }
    return juce::translate("Start streaming here, then open the Sonvale app. It finds your stream by itself.");
}

// SVG path data on a 20 by 20 grid. For the two Wi-Fi kinds it is one part of the glyph: paint
// adds the phone outline or the dot under the arcs.
const char* glyphPath(ShareCard::Kind kind)
{
    switch (kind) {
    case ShareCard::Kind::WifiLive: return "M2.5 8a11 11 0 0 1 15 0M5.2 11a7 7 0 0 1 9.6 0M7.9 14a3 3 0 0 1 4.2 0";
    case ShareCard::Kind::RemoteIdle: return "M11 2.5L4.5 11h5L9 17.5 15.5 9h-5z";
    case ShareCard::Kind::WifiIdle: break;
    }
    return "M9 15h2";
}

int lineCount(const juce::String& text, const juce::Font& f, int width)
{
    return wrapAtSpaces(text, f, static_cast<float>(width)).size();
}

} // namespace

ShareCard::ShareCard()
{
    for (auto* l : { &title, &body }) {
        l->setJustificationType(juce::Justification::topLeft);
        l->setBorderSize({});
        l->setInterceptsMouseClicks(false, false);
        l->setColour(juce::Label::backgroundColourId, juce::Colours::transparentBlack);
        l->setMinimumHorizontalScale(1.0f);
        addAndMakeVisible(*l);
    }
    title.setColour(juce::Label::textColourId, Pal::Cream);
    body.setColour(juce::Label::textColourId, Pal::Smoke);
    body.setFont(font(TextRole::Label));

    qrButton.setButtonText(juce::translate("Show QR code"));
    qrButton.setTooltip(juce::translate("A phone or tablet on this Wi-Fi scans it to join"));
    qrButton.setColour(juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
    qrButton.setColour(juce::TextButton::textColourOffId, Pal::Cream);
    qrButton.setColour(juce::ComboBox::outlineColourId, Pal::Ash);
    appButton.setButtonText(juce::translate("Get the Sonvale app"));
    appButton.setColour(juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
    for (auto* b : { &qrButton, &appButton }) {
        noFocus(*b);
        addChildComponent(*b);
    }
    qrButton.onClick = [this] {
        if (onShowQr) {
            // Calls a local copy, because the owner may replace the callback or delete the card
            // during the call, which would destroy the function while it runs.
            auto call = onShowQr;
            call();
        }
    };
    appButton.onClick = [this] {
        if (onGetApp) {
            auto call = onGetApp;
            call();
        }
    };
    // Fills in the default kind; setKind(WifiIdle) on a new card returns early.
    applyKind();
}

ShareCard::~ShareCard() = default;

void ShareCard::setKind(Kind k)
{
    if (k == kind)
        return;
    kind = k;
    applyKind();
}

void ShareCard::setCompact(bool c)
{
    if (c == compact)
        return;
    compact = c;
    applyKind();
}

void ShareCard::setDiscoveryOff(bool off)
{
    if (off == discoveryOff)
        return;
    discoveryOff = off;
    if (kind == Kind::WifiLive)
        applyKind();
}

void ShareCard::setStreamName(const juce::String& name)
{
    if (name == streamName)
        return;
    streamName = name;
    if (kind == Kind::WifiLive)
        applyKind();
}

// Text and fonts are set first because the layout at the end measures them. resized is called
// directly, since JUCE calls it by itself only when the size changes.
void ShareCard::applyKind()
{
    title.setText(kind == Kind::WifiLive ? streamName : titleText(kind), juce::dontSendNotification);
    body.setText(bodyText(kind, discoveryOff), juce::dontSendNotification);
    title.setFont(font(kind == Kind::WifiLive ? TextRole::Title : TextRole::Body, SemiBold));
    // The live title has a single 22 px row and may be condensed to 60 percent; idle titles get
    // the height to wrap.
    title.setMinimumHorizontalScale(kind == Kind::WifiLive ? 0.6f : 1.0f);

    const bool live = kind == Kind::WifiLive;
    appButton.setColour(juce::TextButton::textColourOffId, live ? Pal::Smoke : Pal::Cream);
    appButton.setColour(juce::ComboBox::outlineColourId, live ? juce::Colours::transparentBlack : Pal::Ash);
    qrButton.setVisible(live);
    appButton.setVisible(kind == Kind::WifiIdle || (live && !compact));
    body.setVisible(!(live && compact));
    resized();
    repaint();
}

int ShareCard::buttonTextWidth(const juce::TextButton& b) const
{
    return static_cast<int>(std::ceil(ui::textWidth(font(TextRole::Body, SemiBold), b.getButtonText())));
}

// Left margin, glyph and gap: 16 + 28 + 12 live, 16 + 32 + 14 idle. The live layout repeats 56 as
// a literal.
int ShareCard::textX() const { return kind == Kind::WifiLive ? 56 : 62; }

// The idle Wi-Fi card keeps room for its button: 32 padding, 16 right margin and a 14 gap make the
// 62. At width 400 with a 130 px button text this gives 400 - 62 - 192 = 146, so the text ends at
// 208 and the button starts at 222.
int ShareCard::textWidth(int width) const
{
    const int reserve = kind == Kind::WifiIdle ? buttonTextWidth(appButton) + 62 : 16;
    return std::max(40, width - textX() - reserve);
}

// Texts up to 52 px keep the card at 76; taller ones get 12 px above and below, so 60 gives 84.
// Both leave at least 24 px spare, more than the 16 that resized needs to show the body.
int ShareCard::idleTextHeight(int width) const
{
    const int w = textWidth(width);
    const int t = spaceWrappedHeight(title.getText(), title.getFont(), w)
                  + spaceWrappedHeight(body.getText(), body.getFont(), w) + 2;
    return t < 53 ? 76 : t + 24;
}

ShareCard::LiveMetrics ShareCard::liveMetrics(int bodyHeight) const
{
    return { bodyHeight, bodyHeight < 19 ? 14 : 10 };
}

// The 86 is the live layout around a tall body: 10 + 22 + 2 above it, 6 below it, 32 for the
// buttons and 14 under them.
int ShareCard::preferredHeight(int width) const
{
    if (kind == Kind::WifiLive && compact)
        return 76;
    if (kind == Kind::WifiLive)
        return std::max(116, spaceWrappedHeight(body.getText(), body.getFont(), textWidth(width)) + 86);
    return idleTextHeight(width);
}

void ShareCard::resized()
{
    ++layouts;
    const int W = getWidth(), H = getHeight();
    const int tw = textWidth(W);
    if (kind == Kind::WifiLive && compact) {
        const int bw = buttonTextWidth(qrButton) + 32;
        qrButton.setBounds(W - 16 - bw, (H - 32) / 2, bw, 32);
        // From 55 px on, 14 go to the gap before the button, so 55 gives a 41 px title; below that
        // the title stays at 40.
        const int gap = qrButton.getX() - 56;
        title.setBounds(56, (H - 22) / 2, gap >= 55 ? gap - 14 : 40, 22);
        body.setBounds({});
        return;
    }
    if (kind == Kind::WifiLive) {
        const auto m = liveMetrics(spaceWrappedHeight(body.getText(), body.getFont(), tw));
        const int h = m.bodyHeight;
        title.setBounds(56, m.titleY, tw, 22);
        body.setBounds(56, title.getBottom() + 2, tw, h);
        // The first term ties the buttons to the bottom edge, the second keeps them under the body
        // when the card is too short. At the preferred height they agree: an 18 px body on a 116
        // px card gives 68 twice, a 36 px body on 122 gives 76 twice.
        const int qy = std::max(H - 48 + (h > 18 ? 2 : 0), body.getBottom() + (h < 19 ? 30 - h : 6));
        qrButton.setBounds(16, qy, buttonTextWidth(qrButton) + 32, 32);
        appButton.setBounds(qrButton.getRight() + 14, qy, buttonTextWidth(appButton) + 8, 32);
        return;
    }
    const int th = spaceWrappedHeight(title.getText(), title.getFont(), tw);
    const int bh = spaceWrappedHeight(body.getText(), body.getFont(), tw);
    // On a card too low for both texts the body is hidden and the title centred alone. For the
    // idle kinds this overrides the visibility set in applyKind.
    const bool showBody = H >= th + bh + 18;
    body.setVisible(showBody);
    const int block = showBody ? th + bh + 2 : th;
    title.setBounds(textX(), std::max(0, (H - block) / 2), tw, th);
    int bodyWidth = tw;
    if (showBody) {
        const int lines = lineCount(body.getText(), body.getFont(), tw);
        if (lines >= 2) {
            // The narrowest width that still needs no more lines: balanced rows.
            int lo = tw / 2, hi = tw;
            // hi fits the row count throughout, as tw did, and the loop ends when lo meets it.
            // This relies on a wider label not needing more rows. The row count does not change,
            // so the height measured at tw still holds.
            while (lo < hi) {
                const int mid = (lo + hi) / 2;
                if (lineCount(body.getText(), body.getFont(), mid) <= lines)
                    hi = mid;
                else
                    lo = mid + 1;
            }
            bodyWidth = hi;
        }
    }
    body.setBounds(textX(), title.getBottom() + 2, bodyWidth, showBody ? bh : 0);
    if (kind == Kind::WifiIdle) {
        const int bw = buttonTextWidth(appButton) + 32;
        appButton.setBounds(W - 16 - bw, (H - 32) / 2, bw, 32);
    }
}

juce::Rectangle<float> ShareCard::glyphBounds() const
{
    const float H = static_cast<float>(getHeight());
    if (kind == Kind::WifiLive && compact)
        return { 16.0f, (H - 28.0f) / 2.0f, 28.0f, 28.0f };
    if (kind == Kind::WifiLive)
        return { 16.0f, 16.0f, 28.0f, 28.0f };
    return { 16.0f, (H - 32.0f) / 2.0f, 32.0f, 32.0f };
}

void ShareCard::paint(juce::Graphics& g)
{
    const auto bounds = getLocalBounds().toFloat();
    g.setColour(Pal::Surface);
    g.fillRoundedRectangle(bounds, 8.0f);
    g.setColour(Pal::Line);
    g.drawRoundedRectangle(bounds.reduced(0.5f), 8.0f, 1.0f);

    const auto box = glyphBounds();
    juce::Path glyph = juce::Drawable::parseSVGPath(glyphPath(kind));
    if (kind == Kind::WifiIdle)
        glyph.addRoundedRectangle(6.0f, 2.5f, 8.0f, 15.0f, 2.0f);
    if (kind == Kind::WifiLive)
        glyph.addEllipse(9.4f, 16.0f, 1.2f, 1.2f);
    // A 28 px box scales the grid by 1.4, a 32 px box by 1.6. The stroke is drawn after scaling,
    // so its 1.6 units are converted separately, to 2.24 px in a 28 px box.
    const float s = box.getWidth() / 20.0f;
    glyph.applyTransform(juce::AffineTransform::scale(s).translated(box.getX(), box.getY()));
    g.setColour(kind == Kind::WifiLive ? Pal::Alive : Pal::Smoke);
    g.strokePath(glyph, juce::PathStrokeType(box.getWidth() * 1.6f / 20.0f, juce::PathStrokeType::curved,
                                             juce::PathStrokeType::rounded));
}

} // namespace sonvale::ui
