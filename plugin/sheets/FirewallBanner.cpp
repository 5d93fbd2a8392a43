/*
 * Builds the wording that tells a user a firewall is blocking phones on Wi-Fi, and draws the two
 * views that show it: a one-line alert row and a fix sheet with steps and buttons. buildText turns
 * the facts it is given into a Text, and an empty string there means that element is not shown.
 * The sheet keeps a copy of that Text in setText, and from it derives its height, its painting and
 * its button positions. Painting and layout measure the same wrapped text with the same widths, so
 * those numbers must change together. Clicks only call callbacks held by the views, and an empty
 * callback is skipped.
 */
#include "plugin/sheets/FirewallBanner.h"

#include "plugin/product/ProductSettings.h"
#include "plugin/uikit/Fonts.h"
#include "plugin/uikit/Palette.h"

#include <cmath>

namespace sonvale::fwbanner {

// Translates each whole sentence with its placeholders still in it and fills them in afterwards,
// so the lookup key does not depend on the product, host or port and a translation may move the
// placeholder. Fields left unset stay out of the sheet.
Text buildText(const Input& in)
{
    // The generic name (no host name known) is translated like the text around it.
    const juce::String daw = in.dawName.isNotEmpty() && in.dawName != "your DAW" ? in.dawName
                                                                                 : juce::translate("your DAW");
    const bool hasProduct = in.product.isNotEmpty();
    const bool viaDaw = in.viaDaw != 0;
    Text t;
    t.headline = hasProduct ? juce::translate("{PRODUCT} is blocking phones on Wi-Fi").replace("{PRODUCT}", in.product)
                            : juce::translate("An antivirus or firewall app is blocking phones on Wi-Fi");
    if (hasProduct)
        t.step1 = (viaDaw ? juce::translate("1. Open {PRODUCT} and allow {DAW} through its firewall.")
                          : juce::translate("1. Open {PRODUCT} and allow \"Sonvale Connect\" through its firewall."))
                      .replace("{PRODUCT}", in.product)
                      .replace("{DAW}", daw);
    else
        t.step1 = (viaDaw ? juce::translate("1. Open your antivirus or firewall app and allow {DAW} through it.")
                          : juce::translate("1. Open your antivirus or firewall app and allow \"Sonvale Connect\" through it."))
                      .replace("{DAW}", daw);
    // Runs after the general step 1 and replaces it, while the headline chosen above is kept. A
    // port of 0 or less counts as unknown, so the sentence then names no port.
    if (in.onLinux) {
        // A Linux firewall allows ports, and has no network profiles and no
        // program list: one step of its own, no Windows help page, no path.
        // ufw's command only where ufw is what drops the port: elsewhere it
        // would let nobody in.
        if (in.port <= 0)
            t.step1 = juce::translate("1. Allow incoming TCP connections to this computer in your firewall.");
        else
            t.step1 = (in.ufwIsTheFix ? juce::translate("1. Allow incoming TCP connections on port {PORT} in your "
                                                        "firewall (with ufw: sudo ufw allow {PORT}/tcp).")
                                      : juce::translate("1. Allow incoming TCP connections on port {PORT} in your "
                                                        "firewall."))
                          .replace("{PORT}", juce::String(in.port));
    } else {
        t.step2 = juce::translate("2. If it calls this Wi-Fi Public, set it to Home or Private.");
        t.showMeHow = juce::translate("Show me how");
        t.copyPath = juce::translate("Copy program path");
    }
    t.checkAgain = juce::translate("Check again");
    // When the connection already goes through the host there is nothing to offer, so the label
    // stays empty, the sheet hides that button, and the note below gives the support address
    // instead of pointing to it.
    if (!viaDaw)
        t.connectViaDaw = juce::translate("Connect through {DAW}").replace("{DAW}", daw);
    if (in.gaveUp)
        t.note = !viaDaw ? juce::translate("Still blocked. Try your phone again, or click Connect through {DAW}.").replace("{DAW}", daw)
                         : juce::translate("Still blocked. Email") + " " + sonvale::product::kSupportEmail
                + juce::translate(" and we'll sort it out.");
    return t;
}

// The id becomes part of a web address, so only 1 to 24 characters from a-z, 0-9 and underscore
// are accepted. Anything else, such as an empty id or "My-App", gives the page "other".
std::string helpUrl(const std::string& id)
{
    bool ok = !id.empty() && id.size() <= 24;
    for (char c : id)
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    return std::string(sonvale::product::kSiteRoot) + "help/windows-firewall/" + (ok ? id : "other");
}

} // namespace sonvale::fwbanner

namespace sonvale::ui {

namespace {

juce::TextLayout wrapped(juce::AttributedString s, int width)
{
    s.setWordWrap(juce::AttributedString::byWord);
    juce::TextLayout layout;
    // At least 1 pixel, so a zero or negative width never reaches the layout.
    layout.createLayout(s, static_cast<float>(std::max(1, width)));
    return layout;
}

// Rounds up so that a height of 17.2 reserves 18 pixels and the last line is not cut.
int ceilHeight(const juce::TextLayout& l)
{
    return static_cast<int>(std::ceil(l.getHeight()));
}

void styleOutlined(juce::TextButton& b)
{
    b.setColour(juce::TextButton::buttonColourId, Pal::Elevated);
    b.setColour(juce::ComboBox::outlineColourId, Pal::Line);
    b.setColour(juce::TextButton::textColourOffId, Pal::Cream);
    sheetdetail::noFocus(b);
}

int buttonWidth(const juce::String& label)
{
    return static_cast<int>(std::ceil(textWidth(font(TextRole::Label, Bold), label))) + 28;
}

} // namespace

FirewallAlertRow::FirewallAlertRow()
{
    fixButton.setButtonText(juce::translate("Fix"));
    fixButton.setComponentID("fwFix");
    styleOutlined(fixButton);
    dismissButton.setButtonText("x");
    dismissButton.setComponentID("fwDismiss");
    dismissButton.setTooltip(juce::translate("Dismiss"));
    dismissButton.setTitle(juce::translate("Dismiss"));
    dismissButton.setColour(juce::TextButton::buttonColourId, juce::Colours::transparentBlack);
    dismissButton.setColour(juce::ComboBox::outlineColourId, juce::Colours::transparentBlack);
    dismissButton.setColour(juce::TextButton::textColourOffId, Pal::Smoke);
    sheetdetail::noFocus(dismissButton);
    // The callback is looked up at click time, so the owner may set or replace it after
    // construction.
    fixButton.onClick = [this] {
        if (onFix)
            onFix();
    };
    dismissButton.onClick = [this] {
        if (onDismissed)
            onDismissed();
    };
    // Both buttons start hidden and follow the row's own visibility through visibilityChanged.
    addChildComponent(fixButton);
    addChildComponent(dismissButton);
}

FirewallAlertRow::~FirewallAlertRow() = default;

int FirewallAlertRow::fixWidth()
{
    return static_cast<int>(std::ceil(textWidth(font(TextRole::Label, Bold), juce::translate("Fix")))) + 24;
}

juce::TextLayout FirewallAlertRow::headlineLayout(const juce::String& text, int width)
{
    juce::AttributedString s;
    s.setLineSpacing(2.0f);
    s.append(text, font(TextRole::Label, SemiBold), Pal::Cream);
    return wrapped(s, width);
}

// Height the row needs at this width, 0 for no headline and otherwise at least 18 + 12 = 30. The
// 74 covers everything beside the text except the Fix button: with a row of 400 and a Fix width of
// 50 the text gets 276 pixels, from 30 to 306, and Fix starts at 314.
int FirewallAlertRow::rowHeight(const juce::String& h, int rowWidth)
{
    if (h.isEmpty())
        return 0;
    return std::max(ceilHeight(headlineLayout(h, std::max(rowWidth - fixWidth() - 74, 40))), 18) + 12;
}

// Returns true only when the new text changes the row's height, which tells the caller that the
// surrounding layout has to move. The old height must be measured before the headline is
// overwritten.
bool FirewallAlertRow::setHeadline(const juce::String& next, int rowWidth)
{
    if (next == headline)
        return false;
    const int before = rowHeight(headline, rowWidth);
    headline = next;
    fixButton.setButtonText(juce::translate("Fix"));
    resized();
    repaint();
    return rowHeight(headline, rowWidth) != before;
}

void FirewallAlertRow::visibilityChanged()
{
    fixButton.setVisible(isVisible());
    dismissButton.setVisible(isVisible());
}

void FirewallAlertRow::paint(juce::Graphics& g)
{
    const auto w = static_cast<float>(getWidth());
    const auto h = static_cast<float>(getHeight());
    g.setColour(Pal::Surface);
    g.fillRoundedRectangle(0.0f, 0.0f, w - 1.0f, h - 1.0f, 6.0f);
    g.setColour(Pal::Line);
    // The half-pixel inset keeps the 1-pixel stroke inside the component's bounds.
    g.drawRoundedRectangle(0.5f, 0.5f, w - 1.0f, h - 1.0f, 6.0f, 1.0f);
    g.setColour(Pal::Warn);
    g.fillEllipse(12.0f, h / 2.0f - 4.0f, 8.0f, 8.0f);
    // Must stay the same width as in rowHeight, or the text could wrap to more lines than the row
    // has room for.
    const auto layout = headlineLayout(headline, std::max(getWidth() - fixWidth() - 74, 40));
    layout.draw(g, juce::Rectangle<float>(30.0f, static_cast<float>((getHeight() - ceilHeight(layout)) / 2),
                                          layout.getWidth(), layout.getHeight()));
}

void FirewallAlertRow::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    // Placed from the right edge inwards: Fix takes its position from the dismiss button, so this
    // one is set first.
    dismissButton.setBounds(w - 28, (h - 24) / 2, 24, 24);
    fixButton.setBounds(dismissButton.getX() - fixWidth() - 8, (h - 22) / 2, fixWidth(), 22);
}

FirewallFixSheet::FirewallFixSheet()
{
    for (auto* b : { &showMeHowButton, &copyPathButton, &checkAgainButton, &connectButton }) {
        styleOutlined(*b);
        addAndMakeVisible(*b);
    }
    showMeHowButton.onClick = [this] {
        if (onShowMeHow)
            onShowMeHow();
    };
    copyPathButton.onClick = [this] {
        if (onCopyProgramPath)
            onCopyProgramPath();
    };
    checkAgainButton.onClick = [this] {
        if (onCheckAgain)
            onCheckAgain();
    };
    connectButton.onClick = [this] {
        if (onConnectThroughDaw)
            onConnectThroughDaw();
    };
    // A starting size only; setText replaces the height. The buttons have no labels yet, so
    // resized skips them.
    setSize(560, 200);
}

FirewallFixSheet::~FirewallFixSheet() = default;

juce::TextLayout FirewallFixSheet::headlineLayout(const fwbanner::Text& t, int width)
{
    juce::AttributedString s;
    s.setLineSpacing(3.0f);
    s.append(t.headline, font(TextRole::Headline, SemiBold), Pal::Cream);
    return wrapped(s, width);
}

juce::TextLayout FirewallFixSheet::bodyLayout(const fwbanner::Text& t, int width)
{
    juce::AttributedString s;
    s.setLineSpacing(4.0f);
    // Without a second step no line break is added, which would otherwise leave a blank line.
    s.append(t.step2.isEmpty() ? t.step1 : t.step1 + "\n" + t.step2, font(TextRole::Body), Pal::Smoke);
    if (t.note.isNotEmpty())
        s.append("\n" + t.note, font(TextRole::Body, SemiBold), Pal::Warn);
    return wrapped(s, width);
}

// Counts the rows that resized will fill, so the sheet's height is known before anything is
// placed. With widths 120, 180, 110 and 230 in 512, the first three end at 426, the fourth would
// end at 664, and the result is 2. The label order and wrapping rule must match resized.
int FirewallFixSheet::buttonRows(const fwbanner::Text& t, int width)
{
    int rows = 1, x = 0;
    bool rowHasButton = false;
    for (const auto& label : { t.showMeHow, t.copyPath, t.checkAgain, t.connectViaDaw }) {
        if (label.isEmpty())
            continue;
        const int bw = buttonWidth(label);
        // The gap after a button is not counted against the width, and a first button that is too
        // wide stays on the first row instead of leaving it empty.
        if (rowHasButton && x + bw > width) {
            ++rows;
            x = 0;
        }
        x += bw + 8;
        rowHasButton = true;
    }
    return rows;
}

// Labels and visibility are set before the size, because setSize can run resized at once and that
// reads both.
void FirewallFixSheet::setText(const fwbanner::Text& t, bool isChecking)
{
    text = t;
    checking = isChecking;
    showMeHowButton.setButtonText(t.showMeHow);
    copyPathButton.setButtonText(t.copyPath);
    checkAgainButton.setButtonText(t.checkAgain);
    connectButton.setButtonText(t.connectViaDaw);
    connectButton.setVisible(t.connectViaDaw.isNotEmpty());
    showMeHowButton.setVisible(t.showMeHow.isNotEmpty());
    copyPathButton.setVisible(t.copyPath.isNotEmpty());
    checkAgainButton.setEnabled(!checking);
    checkAgainButton.setAlpha(checking ? 0.5f : 1.0f);
    // The 60 is the 44 pixels of margins and gaps above the first button plus 16: each row counts
    // 40 but its button is 32 high, so 24 pixels remain under the last one.
    setSize(560, ceilHeight(headlineLayout(t, 472)) + ceilHeight(bodyLayout(t, 512)) + 40 * buttonRows(t, 512) + 60);
    // setSize does not call resized when the size is unchanged, yet new labels of the same total
    // height can still need other button widths.
    resized();
    repaint();
}

void FirewallFixSheet::paint(juce::Graphics& g)
{
    g.setColour(Pal::Warn);
    g.fillEllipse(24.0f, 28.0f, 10.0f, 10.0f);
    const auto head = headlineLayout(text, 472);
    head.draw(g, { 44.0f, 24.0f, 472.0f, head.getHeight() });
    const auto body = bodyLayout(text, 512);
    // The headline starts at 24, so 34 below its height leaves a gap of 10 before the body.
    body.draw(g, { 24.0f, static_cast<float>(ceilHeight(head) + 34), 512.0f, body.getHeight() });
}

void FirewallFixSheet::resized()
{
    int x = 0;
    // Starts the buttons 10 pixels below the body, which begins at the headline's height plus 34.
    int y = ceilHeight(headlineLayout(text, 472)) + ceilHeight(bodyLayout(text, 512)) + 44;
    bool rowHasButton = false;
    for (auto* b : { &showMeHowButton, &copyPathButton, &checkAgainButton, &connectButton }) {
        // Hidden buttons take no space, so the remaining ones close up to the left.
        if (b->getButtonText().isEmpty() || !b->isVisible())
            continue;
        const int bw = buttonWidth(b->getButtonText());
        if (rowHasButton && x + bw > 512) {
            y += 40;
            x = 0;
        }
        b->setBounds(24 + x, y, bw, 32);
        x += bw + 8;
        rowHasButton = true;
    }
}

} // namespace sonvale::ui
