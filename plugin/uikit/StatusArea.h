#pragma once
// The status line at the foot of the main view (dot, title, detail pieces,
// scrolled as a slow marquee when they do not fit, an action button, a pill
// counting further notices and an info button), and the list of every notice
// with its icon, text, action and Dismiss button. Both only report clicks
// through their on... callbacks.
// Thread: message.
#include "plugin/uitext/StatusModel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

namespace sonvale::ui {

class StatusArea : public juce::Component, private juce::Timer {
public:
    struct Scroll {
        float offset = 0; // pixels the text is shifted left
        float max = 0;    // largest useful offset
        int phase = 0;    // 0 idle, 1 hold at start, 2 forward, 3 hold at end, 4 back
        int count = 0;    // ticks held
    };

    StatusArea();
    ~StatusArea() override;

    std::function<void()> onPill;
    std::function<void(const status::Notice&)> onNotice;
    std::function<void()> onOverrideAction;

    void setArea(const status::Area& area);
    [[nodiscard]] const status::Area& getArea() const { return area; }

    [[nodiscard]] juce::String stateText() const;
    [[nodiscard]] juce::String detailShown() const;
    [[nodiscard]] int textWidth() const;
    [[nodiscard]] int textRoom() const;
    [[nodiscard]] int groupLeft() const;
    [[nodiscard]] juce::Rectangle<int> middleBounds() const;
    [[nodiscard]] juce::Rectangle<int> actionBounds() const;
    [[nodiscard]] juce::Rectangle<int> pillBounds() const;
    [[nodiscard]] juce::Rectangle<int> infoBounds() const;
    [[nodiscard]] status::Severity rowSeverity() const;
    [[nodiscard]] juce::String pillText() const;
    [[nodiscard]] const Scroll& scroll() const { return scrollState; }
    [[nodiscard]] bool marqueeRunning() const { return isTimerRunning(); }
    [[nodiscard]] juce::Button& actionButton() const;
    [[nodiscard]] juce::Button& infoButton() const;

    // One marquee tick; false when the marquee is idle or has just finished.
    static bool stepScroll(Scroll& s);
    // What the 30 Hz timer does (tests drive it by hand).
    void tick() { timerCallback(); }

    void resized() override;
    void paint(juce::Graphics& g) override;
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;

private:
    class ActionButton;
    class InfoButton;

    void timerCallback() override;
    void layoutButtons();
    void restartScroll();
    void actionClicked();
    [[nodiscard]] int rightOfText() const;
    [[nodiscard]] bool pillShown() const;

    status::Area area;
    std::unique_ptr<ActionButton> action;
    std::unique_ptr<InfoButton> info;
    Scroll scrollState;
    juce::String lastScrollKey;
    int lastRoom = -1;
    float offsetAtPress = 0;
    bool dragging = false;
};

class NoticesList : public juce::Component {
public:
    NoticesList();
    ~NoticesList() override;

    std::function<void(const status::Notice&)> onNoticeClicked;
    std::function<void(const status::Notice&)> onDismissNotice;

    void setNotices(const std::vector<status::Notice>& notices, int width);
    [[nodiscard]] static int heightFor(const std::vector<status::Notice>& notices, int width);
    [[nodiscard]] static int rowHeight(const status::Notice& notice, int width);
    [[nodiscard]] juce::Button* dismissButton(int index) const;
    [[nodiscard]] juce::Rectangle<int> rowBounds(int index) const;
    [[nodiscard]] juce::Viewport& viewport() { return view; }
    [[nodiscard]] const std::vector<status::Notice>& shownNotices() const { return notices; }

    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    class Rows;

    std::vector<status::Notice> notices;
    juce::Viewport view;
    std::unique_ptr<Rows> rows;
};

} // namespace sonvale::ui
