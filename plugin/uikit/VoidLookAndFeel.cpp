/*
 * Gives stock JUCE widgets their colours, fonts and shapes, and installs that look process-wide by
 * counting scopes. The constructor fills the colour table that JUCE and some of the draw methods
 * read, while the combo box and text editor drawing takes palette colours directly. Fonts under
 * JUCE's default sans-serif or monospaced name are resolved by getTypefaceForFont to the shared
 * embedded faces. The typeface cache is cleared whenever the default look changes, because cached
 * faces were chosen by the previous one.
 */
#include "plugin/uikit/VoidLookAndFeel.h"

#include "plugin/uikit/Palette.h"

namespace sonvale::ui {
namespace {

// Shared by all scopes and changed without a lock, so scopes must be created and destroyed on the
// message thread.
int liveScopes = 0;

bool isSemiBoldStyle(const juce::String& style)
{
    return style.containsIgnoreCase("semibold") || style.containsIgnoreCase("semi bold")
        || style.containsIgnoreCase("demibold");
}

// A stroke is centred on its path, so the half-pixel inset keeps a 1 pixel line inside r and on
// whole pixels. Sizes below one pixel are clamped to 0 instead of going negative.
void roundedOutline(juce::Graphics& g, juce::Rectangle<float> r, float corner, float thickness)
{
    g.drawRoundedRectangle(r.getX() + 0.5f, r.getY() + 0.5f, std::max(0.0f, r.getWidth() - 1.0f),
                           std::max(0.0f, r.getHeight() - 1.0f), corner, thickness);
}

} // namespace

// Changing a ComboBox or TextEditor background or outline here does not alter what drawComboBox,
// fillTextEditorBackground and drawTextEditorOutline paint. Those name their palette colours
// themselves and have to be changed along with this table.
VoidLookAndFeel::VoidLookAndFeel()
{
    setColour(juce::ComboBox::backgroundColourId, Pal::Surface);
    setColour(juce::ComboBox::outlineColourId, Pal::Soot);
    setColour(juce::ComboBox::textColourId, Pal::Cream);
    setColour(juce::ComboBox::arrowColourId, Pal::Ash);
    setColour(juce::ComboBox::buttonColourId, Pal::Surface);
    setColour(juce::PopupMenu::backgroundColourId, Pal::Surface);
    setColour(juce::PopupMenu::textColourId, Pal::Cream);
    setColour(juce::PopupMenu::highlightedBackgroundColourId, Pal::Elevated);
    setColour(juce::PopupMenu::highlightedTextColourId, Pal::Cream);
    setColour(juce::TooltipWindow::backgroundColourId, Pal::Elevated);
    setColour(juce::TooltipWindow::textColourId, Pal::Cream);
    setColour(juce::TooltipWindow::outlineColourId, Pal::Line);
    setColour(juce::TextEditor::backgroundColourId, Pal::Surface);
    setColour(juce::TextEditor::textColourId, Pal::Cream);
    setColour(juce::TextEditor::outlineColourId, Pal::Soot);
    setColour(juce::TextEditor::focusedOutlineColourId, Pal::Ash);
    setColour(juce::TextEditor::highlightColourId, Pal::Ash.withAlpha(0.4f));
    setColour(juce::CaretComponent::caretColourId, Pal::Cream);
    setColour(juce::TextButton::buttonColourId, Pal::Cream);
    setColour(juce::TextButton::textColourOffId, Pal::Void);
    setColour(juce::TextButton::buttonOnColourId, Pal::Alive);
    setColour(juce::TextButton::textColourOnId, Pal::AliveText);
    setColour(juce::Label::textColourId, Pal::Cream);
    setColour(juce::Label::backgroundColourId, juce::Colours::transparentBlack);
}

juce::Typeface::Ptr VoidLookAndFeel::getTypefaceForFont(const juce::Font& font)
{
    const auto& name = font.getTypefaceName();
    if (name == juce::Font::getDefaultSansSerifFontName()) {
        // Tested before isBold, which looks for the whole word "Bold" and so would also accept the
        // style "Semi Bold".
        if (isSemiBoldStyle(font.getTypefaceStyle()))
            return faces->semiBold;
        return font.isBold() ? faces->bold : faces->regular;
    }
    // The monospaced family has two weights here, so bold and semi-bold share one face. Any other
    // family name goes on to JUCE's own lookup.
    if (name == juce::Font::getDefaultMonospacedFontName())
        return font.isBold() || isSemiBoldStyle(font.getTypefaceStyle()) ? faces->monoSemiBold : faces->monoRegular;
    return juce::LookAndFeel::getTypefaceForFont(font);
}

void VoidLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& background,
                                           bool highlighted, bool down)
{
    auto base = background;
    // Pressed is tested first, so it wins while the pointer is also over the button.
    if (down)
        base = base.darker(0.15f);
    else if (highlighted)
        base = base.brighter(0.06f);
    const auto bounds = button.getLocalBounds().toFloat();
    g.setColour(base);
    g.fillRoundedRectangle(bounds, 12.0f);
    // isColourSpecified looks at the button's own colours, not at this look's table. The outline
    // colour set in the constructor therefore puts no border on ordinary buttons; a button opts in
    // by setting the id on itself.
    if (button.isColourSpecified(juce::ComboBox::outlineColourId)) {
        auto outline = button.findColour(juce::ComboBox::outlineColourId);
        if (!outline.isTransparent()) {
            g.setColour(highlighted ? outline.brighter(0.2f) : outline);
            roundedOutline(g, bounds, 12.0f, 1.0f);
        }
    }
}

juce::Font VoidLookAndFeel::getTextButtonFont(juce::TextButton&, int) { return uiFont(14.0f, SemiBold); }

void VoidLookAndFeel::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool highlighted, bool down)
{
    const auto f = uiFont(15.0f, Regular);
    const float tick = 1.1f * f.getHeight();
    const float h = static_cast<float>(button.getHeight());
    drawTickBox(g, button, 4.0f, (h - tick) * 0.5f, tick, tick, button.getToggleState(), button.isEnabled(),
                highlighted, down);
    auto colour = button.findColour(juce::ToggleButton::textColourId);
    if (!button.isEnabled())
        colour = colour.withMultipliedAlpha(0.5f);
    g.setColour(colour);
    g.setFont(f);
    // The box starts at 4 and the text at tick + 10, which leaves about 6 pixels between them.
    // Long text may wrap to as many as ten lines.
    g.drawFittedText(button.getButtonText(),
                     button.getLocalBounds().withTrimmedLeft(juce::roundToInt(tick) + 10).withTrimmedRight(2),
                     juce::Justification::centredLeft, 10);
}

void VoidLookAndFeel::fillTextEditorBackground(juce::Graphics& g, int width, int height, juce::TextEditor&)
{
    g.setColour(Pal::Surface);
    g.fillRoundedRectangle(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height), 10.0f);
}

void VoidLookAndFeel::drawTextEditorOutline(juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    // The argument true also counts focus held by a child of the editor. The radius of 10 must
    // match fillTextEditorBackground, or the fill shows outside the outline at the corners.
    g.setColour(editor.hasKeyboardFocus(true) ? Pal::Ash : Pal::Soot);
    g.drawRoundedRectangle(0.5f, 0.5f, static_cast<float>(width) - 1.0f, static_cast<float>(height) - 1.0f, 10.0f,
                           1.0f);
}

void VoidLookAndFeel::drawComboBox(juce::Graphics& g, int width, int height, bool, int, int, int, int,
                                   juce::ComboBox&)
{
    const juce::Rectangle<float> bounds(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height));
    g.setColour(Pal::Surface);
    g.fillRoundedRectangle(bounds, 10.0f);
    g.setColour(Pal::Soot);
    roundedOutline(g, bounds, 10.0f, 1.0f);
    // The arrow is placed from the right edge, ignoring the button rectangle JUCE passes. In a box
    // of 120 by 30 it spans x 100 to 108 and y 12.5 to 18.
    const float x = static_cast<float>(width) - 16.0f;
    const float y = static_cast<float>(height) * 0.5f;
    juce::Path arrow;
    arrow.addTriangle(x - 4.0f, y - 2.5f, x + 4.0f, y - 2.5f, x, y + 3.0f);
    g.setColour(Pal::Ash);
    g.fillPath(arrow);
}

juce::Font VoidLookAndFeel::getComboBoxFont(juce::ComboBox&) { return uiFont(14.0f, Regular); }

void VoidLookAndFeel::positionComboBoxText(juce::ComboBox& box, juce::Label& label)
{
    // Leaves 32 pixels at the right for the arrow of drawComboBox. At width 120 the text ends at
    // 88 and the arrow starts at 100. Boxes narrower than 46 get an empty label, not a negative
    // width.
    label.setBounds(14, 0, std::max(0, box.getWidth() - 46), box.getHeight());
    label.setFont(getComboBoxFont(box));
    label.setBorderSize(juce::BorderSize<int>(0));
}

void VoidLookAndFeel::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    const auto f = getTextButtonFont(button, button.getHeight());
    g.setFont(f);
    const auto colourId = button.getToggleState() ? juce::TextButton::textColourOnId : juce::TextButton::textColourOffId;
    g.setColour(button.findColour(colourId).withMultipliedAlpha(button.isEnabled() ? 1.0f : 0.5f));
    const int yIndent = std::min(4, button.proportionOfHeight(0.3f));
    const int cornerSize = std::min(button.getHeight(), button.getWidth()) / 2;
    const int fontHeight = juce::roundToInt(f.getHeight() * 0.6f);
    // A side joined to a neighbouring button gets a smaller indent. At 120 by 36 with a font
    // height of 14, a free side gives min(8, 2 + 9) = 8 and a joined one min(8, 2 + 4) = 6.
    const int leftIndent = std::min(fontHeight, 2 + cornerSize / (button.isConnectedOnLeft() ? 4 : 2));
    const int rightIndent = std::min(fontHeight, 2 + cornerSize / (button.isConnectedOnRight() ? 4 : 2));
    const int width = button.getWidth() - leftIndent - rightIndent;
    const auto text = button.getButtonText();
    // A button with no room between its indents draws no text. Text with line breaks is passed on
    // unshaped, since shapedLine handles a single line.
    if (width > 0)
        g.drawFittedText(text.containsAnyOf("\r\n") ? text : shapedLine(text), leftIndent, yIndent, width,
                         button.getHeight() - yIndent * 2, juce::Justification::centred, 2);
}

void VoidLookAndFeel::drawLabel(juce::Graphics& g, juce::Label& label)
{
    g.fillAll(label.findColour(juce::Label::backgroundColourId));
    // While the label is being edited its editor shows the text, so only background and outline
    // are drawn here.
    if (!label.isBeingEdited()) {
        const float alpha = label.isEnabled() ? 1.0f : 0.5f;
        const auto f = getLabelFont(label);
        g.setColour(label.findColour(juce::Label::textColourId).withMultipliedAlpha(alpha));
        g.setFont(f);
        const auto area = getLabelBorderSize(label).subtractedFrom(label.getLocalBounds());
        const auto text = label.getText();
        const bool oneLine = !text.containsAnyOf("\r\n");
        // Whole lines that fit the height, but at least one: a height of 40 with a 16 pixel font
        // gives 2.
        const int lines = std::max(1, static_cast<int>(static_cast<float>(area.getHeight()) / f.getHeight()));
        // A line too long even squeezed is cut in its logical order, before
        // it is reordered for drawing: the name's beginning stays.
        auto squeeze = label.getMinimumHorizontalScale();
        // Zero stands for JUCE's default squeeze, so it is resolved before the division below.
        if (squeeze <= 0.0f)
            squeeze = juce::Font::getDefaultMinimumHorizontalScaleFactor();
        // The unsqueezed width that still fits once squeezed: 100 pixels at a scale of 0.7 give
        // 142.9, less half a pixel of margin. Capping the scale at 1 keeps a larger value from
        // shrinking the room.
        const float room = static_cast<float>(area.getWidth()) / std::min(1.0f, squeeze) - 0.5f;
        // Cutting applies only when a single line fits. With room for more, drawFittedText can
        // wrap the text, so it is shaped but kept whole.
        const auto drawn = !oneLine ? text : (lines == 1 ? fittedLine(text, f, room) : shapedLine(text));
        g.drawFittedText(drawn, area, label.getJustificationType(), lines, label.getMinimumHorizontalScale());
        // Has to follow the text, because the drawRect at the end uses whichever colour was set
        // last.
        g.setColour(label.findColour(juce::Label::outlineColourId).withMultipliedAlpha(alpha));
    } else if (label.isEnabled()) {
        g.setColour(label.findColour(juce::Label::outlineColourId));
    }
    g.drawRect(label.getLocalBounds());
}

DefaultLookAndFeelScope::DefaultLookAndFeelScope()
{
    // Only the step from 0 to 1 installs the look; further scopes just raise the count. JUCE keeps
    // a plain pointer without ownership, so the object has to be held by lookAndFeel for as long
    // as it is the default.
    if (liveScopes++ == 0) {
        juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel.get());
        juce::Typeface::clearTypefaceCache();
    }
}

DefaultLookAndFeelScope::~DefaultLookAndFeelScope()
{
    // Members are destroyed after this body, so JUCE has let go of the look before the last shared
    // pointer can delete it.
    if (--liveScopes == 0) {
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        juce::Typeface::clearTypefaceCache();
    }
}

int DefaultLookAndFeelScope::liveCount() { return liveScopes; }

} // namespace sonvale::ui
