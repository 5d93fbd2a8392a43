/*
 * Builds a fixed-size sheet that leads to the app's store pages. A release inside a tile calls its
 * onClick, which passes the page's address to onOpenUrl; that defaults to openProductLink but is
 * read at click time, so an owner can replace it. Logos are built as filled outlines because a
 * tile only fills its path. The tiles' vertical position depends on how far the translated
 * paragraph wraps.
 */
#include "plugin/sheets/AppInstallSheet.h"

#include "plugin/product/ProductSettings.h"
#include "plugin/uikit/Palette.h"
#include "plugin/uikit/QRCodeGenerator.h"

#include <cmath>

namespace sonvale::ui {

bool openProductLink(const juce::String& url)
{
    return platform::openUrl(url.toStdString(), product::linkPolicy()) == platform::OpenResult::opened;
}

AppInstallSheet::StoreTile::StoreTile(juce::Path l, juce::String t) : logo(std::move(l)), title(std::move(t))
{
    setMouseCursor(juce::MouseCursor::PointingHandCursor);
    setWantsKeyboardFocus(false);
    // A click on a tile leaves the keyboard focus where it was.
    setMouseClickGrabsKeyboardFocus(false);
    setTitle(title);
}

AppInstallSheet::StoreTile::~StoreTile() = default;

// Logo and title are centred as one block of 24 + 4 + 18 = 46. In a 144 x 84 tile the logo sits at
// (60, 19) and the title starts at 19 + 28 = 47.
juce::Rectangle<float> AppInstallSheet::StoreTile::logoBounds() const
{
    return { (static_cast<float>(getWidth()) - 24.0f) / 2.0f, (static_cast<float>(getHeight()) - 46.0f) / 2.0f, 24.0f,
             24.0f };
}

juce::Rectangle<int> AppInstallSheet::StoreTile::titleBounds() const
{
    return { 4, juce::roundToInt((getHeight() - 46) / 2.0f + 28.0f), getWidth() - 8, 18 };
}

// paint chooses the border colour from isMouseOver(), so entering and leaving must both redraw.
void AppInstallSheet::StoreTile::mouseEnter(const juce::MouseEvent&) { repaint(); }
void AppInstallSheet::StoreTile::mouseExit(const juce::MouseEvent&) { repaint(); }

void AppInstallSheet::StoreTile::mouseUp(const juce::MouseEvent& e)
{
    // A release after dragging out of the tile opens nothing.
    if (getLocalBounds().contains(e.getEventRelativeTo(this).getPosition()) && onClick) {
        // A copy keeps the function alive if the handler replaces onClick or deletes the tile.
        auto call = onClick;
        call();
    }
}

void AppInstallSheet::StoreTile::paint(juce::Graphics& g)
{
    const auto b = getLocalBounds().toFloat();
    g.setColour(Pal::Elevated);
    g.fillRoundedRectangle(b, 10.0f);
    g.setColour(isMouseOver() ? Pal::Cream.withAlpha(0.5f) : Pal::Line);
    g.drawRoundedRectangle(b.reduced(0.5f), 10.0f, 1.0f);
    g.setColour(Pal::Cream);
    g.fillPath(logo, logo.getTransformToScaleToFit(logoBounds(), true));
    g.setFont(font(TextRole::Body, SemiBold));
    g.drawFittedText(title, titleBounds(), juce::Justification::centred, 1, 1.0f);
}

juce::Path AppInstallSheet::appStoreLogo()
{
    // The store's "A" of three sticks in a ring, as one filled outline.
    juce::Path strokes;
    strokes.addEllipse(2.0f, 2.0f, 20.0f, 20.0f);
    strokes.startNewSubPath(13.6f, 6.6f);
    strokes.lineTo(8.0f, 16.4f);
    strokes.startNewSubPath(10.4f, 6.6f);
    strokes.lineTo(16.0f, 16.4f);
    strokes.startNewSubPath(6.6f, 13.6f);
    strokes.lineTo(13.6f, 13.6f);
    juce::Path filled;
    // Turns the lines into an outline of their 1.8 wide strokes; filling `strokes` itself would
    // give a solid disc.
    juce::PathStrokeType(1.8f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded)
        .createStrokedPath(filled, strokes);
    return filled;
}

juce::Path AppInstallSheet::googlePlayLogo()
{
    // The play triangle with its four folds cut in as thin gaps.
    juce::Path p;
    p.startNewSubPath(4.0f, 2.5f);
    p.lineTo(20.5f, 12.0f);
    p.lineTo(4.0f, 21.5f);
    p.closeSubPath();
    juce::Path folds;
    folds.startNewSubPath(4.0f, 2.5f);
    folds.lineTo(14.6f, 15.4f);
    folds.startNewSubPath(4.0f, 21.5f);
    folds.lineTo(14.6f, 8.6f);
    juce::Path cut;
    juce::PathStrokeType(0.9f).createStrokedPath(cut, folds);
    // With even-odd filling, points inside both the triangle and a fold stroke count twice and
    // stay empty, which cuts the gaps.
    p.setUsingNonZeroWinding(false);
    p.addPath(cut);
    return p;
}

AppInstallSheet::AppInstallSheet()
    : appStore(appStoreLogo(), "App Store"), googlePlay(googlePlayLogo(), "Google Play")
{
    onOpenUrl = [](const juce::String& url) { openProductLink(url); };

    title.setText(juce::translate("Get the Sonvale app"), juce::dontSendNotification);
    sheetdetail::styleText(title, TextRole::Title, Pal::Cream);
    body.setText(juce::translate("Free in the App Store and on Google Play. Search for Sonvale, or scan this code "
                                 "with a phone or tablet camera."),
                 juce::dontSendNotification);
    sheetdetail::styleText(body, TextRole::Body, Pal::Smoke);
    body.setJustificationType(juce::Justification::topLeft);
    body.setMinimumHorizontalScale(1.0f);

    // 328 is twice the side of 164 that resized gives the image.
    qr.setImage(QRCodeGenerator::generate(product::kDownloadPage, 328), juce::RectanglePlacement::centred);
    qr.setInterceptsMouseClicks(false, false);

    closeButton.setButtonText(juce::translate("Close"));
    closeButton.setColour(juce::TextButton::buttonColourId, Pal::Cream);
    closeButton.setColour(juce::TextButton::textColourOffId, Pal::Void);
    closeButton.setWantsKeyboardFocus(false);
    closeButton.setMouseClickGrabsKeyboardFocus(false);

    for (auto* c : std::initializer_list<juce::Component*> { &title, &body, &appStore, &googlePlay, &qr, &closeButton })
        addAndMakeVisible(*c);

    appStore.onClick = [this] {
        if (onOpenUrl) {
            auto call = onOpenUrl;
            call(product::kAppStorePage);
        }
    };
    googlePlay.onClick = [this] {
        if (onOpenUrl) {
            auto call = onOpenUrl;
            call(product::kGooglePlayPage);
        }
    };
    closeButton.onClick = [this] {
        if (onClose) {
            auto call = onClose; // closing deletes this sheet
            call();
        }
    };
    // Comes last because it triggers resized, which measures the body and button texts.
    setSize(560, 320);
}

AppInstallSheet::~AppInstallSheet() = default;

void AppInstallSheet::resized()
{
    // The width is the constant 560 rather than getWidth(), so the layout does not follow another
    // size.
    const int W = 560;
    title.setBounds(24, 20, W - 96, 26);
    body.setBounds(24, 58, 300, std::min(98, spaceWrappedHeight(body.getText(), body.getFont(), 300)));
    const int b = body.getBottom();
    // b is at most 58 + 98 = 156. A body 70 high gives b = 128 and tiles at 138; the lowest start,
    // 166, ends them at 250, above the Close button at 262.
    const int y = b < 114 ? 124 : (b < 156 ? b + 10 : 166);
    appStore.setBounds(24, y, 144, 84);
    googlePlay.setBounds(180, y, 144, 84);
    qr.setBounds(372, 70, 164, 164);
    closeButton.setBounds(24, 262,
                          static_cast<int>(std::ceil(textWidth(font(TextRole::Body, SemiBold), closeButton.getButtonText()))) + 56,
                          36);
}

} // namespace sonvale::ui
