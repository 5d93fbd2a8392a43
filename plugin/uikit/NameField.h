#pragma once
// The stream name field: a text editor that shows its text as every other
// place shows outside text. A name is composed, reordered by cluster and
// shaped (the same drawing order as shapedLine), and the field draws it,
// its selection and its caret itself, a plain Latin name as much as one
// with combining marks, right-to-left letters or scripts that need shaping:
// editing stays in logical order, the caret stands where the drawn clusters
// put it, and the arrow keys move it left and right on screen. Every key,
// click or menu action that moves the caret or the selection redraws the
// drawn text. A name too long for its room is shown cut (its beginning
// kept, "…" at its end); a click into it keeps what is shown and puts the
// caret under the pointer, a right click too. While a right-to-left name is
// edited its start (the right end) stays where it stands and edits move the
// rest; a line longer than the room always covers it, never leaving an
// empty band. The hint (the track name) is cut in logical order to fit.
// The editor's menu (right click) is drawn at the field's scale, as the
// other menus are. The field takes the keyboard only from a press on it or
// the Tab key, never from a click elsewhere nor from its window getting the
// keyboard back: a plug-in's keys are the host's (space plays).
// Thread: message.
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace sonvale::ui {

class NameField : public juce::TextEditor, private juce::TextEditor::Listener {
public:
    NameField();
    ~NameField() override;

    // As TextEditor's, then the drawing follows the new text.
    void setText(const juce::String& newText, bool sendTextChangeMessage = true);
    void insertTextAtCaret(const juce::String& textToInsert) override;

    // The text shown while the field is empty and not being edited (outside
    // text: shaped, cut to fit).
    void setHint(const juce::String& logical, juce::Colour colour);

    // Whether the field draws its text itself (any text: not while empty).
    [[nodiscard]] bool drawsItself() const { return ownText; }
    // The drawn text (drawing order) while editing.
    [[nodiscard]] juce::String drawnText() const { return layout.drawn; }
    // Where the caret stands before the character at `index`, in the
    // field's coordinates, and the index whose caret place is nearest `x`.
    [[nodiscard]] float caretX(int index) const;
    [[nodiscard]] int indexAt(float x) const;

    void paintOverChildren(juce::Graphics& g) override;
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    bool keyPressed(const juce::KeyPress& key) override;
    void performPopupMenuAction(int menuItemID) override;
    void focusGained(FocusChangeType cause) override;
    void focusLost(FocusChangeType cause) override;
    void resized() override;

private:
    struct Layout {
        juce::String text;                // the text laid out (logical)
        juce::String drawn;               // in drawing order
        std::vector<int> starts;          // cluster starts in the logical text
        std::vector<float> left, right;   // each cluster's place, from the text's start
        std::vector<bool> rightToLeft;
        float width = 0.0f;
    };

    void textEditorTextChanged(juce::TextEditor&) override;
    void follow();
    [[nodiscard]] Layout layOut(const juce::String& text) const;
    // Scrolls the whole line so that the cluster of the cut line nearest
    // `x` (without one: the name's first) stays where the cut line drew it.
    void alignWithShown(std::optional<float> x);
    // Repaints when the caret or the selection moved since `before`.
    void redrawIfMoved(int caretBefore, juce::Range<int> selectionBefore);
    [[nodiscard]] float textOrigin() const;     // x of the text's start, scroll included
    [[nodiscard]] float baseline() const;
    [[nodiscard]] int visibleWidth() const;
    [[nodiscard]] float placeOf(int index) const; // from the text's start
    [[nodiscard]] std::vector<int> stops() const;
    bool moveVisually(bool left, bool selecting);
    void showMenu(const juce::MouseEvent& e);
    void keepCaretVisible();
    [[nodiscard]] bool pressedOn() const;
    [[nodiscard]] bool menuHoldsKeys() const;

    Layout layout;
    bool ownText = false; // the field draws the text (any name but an empty one)
    float scroll = 0.0f;
    bool showsCut = true; // not editing: the next editing starts from the cut line
    int anchor = 0;
    bool holdsKeys = false; // holds the keyboard, taken from a press on it or Tab
    bool menuOpen = false;  // its right-click menu is showing
    juce::Colour hintColour;
};

} // namespace sonvale::ui
