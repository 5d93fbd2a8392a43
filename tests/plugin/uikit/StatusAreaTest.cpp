// The status line and the notices list: layout, marquee by ticks, click and
// drag routing, and pixels at 1x and 2x.
#include "tests/plugin/UiTestSupport.h"

#include "plugin/uikit/StatusArea.h"
#include "plugin/prefs/UiLanguage.h"

#include <cstdlib>

namespace sonvale::ui {
namespace {

using status::Notice;
using test::UiTest;

// Drives a StatusArea and a NoticesList by hand and checks what they show and which callback a
// click reaches. Notices built here go into a status::Area, setArea lays it out, and the tests
// read back bounds, texts and scroll state or render pixels. Time moves by calls to tick() and the
// mouse by events passed straight to the handlers, so results depend on the order of calls. Clicks
// adds up what the callbacks report over one test. The UI language and LC_ALL belong to the whole
// process, so they are set before anything is laid out or drawn.
Notice notice(status::Severity s, const char* text, status::Action a = status::None, const char* label = "")
{
    // The values go in by position, so a change to the order of Notice's fields has to be followed
    // here.
    return { s, text, a, {}, false, label, {}, {} };
}

juce::MouseEvent event(juce::Component& c, juce::Point<float> p, juce::Point<float> down)
{
    auto source = juce::Desktop::getInstance().getMainMouseSource();
    // The last argument says the mouse was not dragged, however far apart the two points are. A
    // test that wants a drag has to send mouseDrag before mouseUp.
    return juce::MouseEvent(source, p, {}, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c, juce::Time::getCurrentTime(), down,
                            juce::Time::getCurrentTime(), 1, false);
}

struct Clicks {
    int pill = 0, override = 0;
    std::vector<Notice> notices;
    // The lambdas keep a pointer to this object, so it must not move or go away while the
    // StatusArea can still call them. onNotice stores a copy, which a test can read after the area
    // has changed.
    void wire(StatusArea& a)
    {
        a.onPill = [this] { ++pill; };
        a.onOverrideAction = [this] { ++override; };
        a.onNotice = [this](const Notice& n) { notices.push_back(n); };
    }
};

class StatusAreaTest : public UiTest {
protected:
    void SetUp() override
    {
        uilanguage::applyTag({});
        area.setSize(600, 32);
        clicks.wire(area);
    }
    StatusArea area;
    Clicks clicks;
};

TEST_F(StatusAreaTest, PillInfoAndActionLayout)
{
    status::Area a;
    a.title = "Live";
    a.leadNotice = true;
    a.notices = { notice(status::Warning, "One", status::CheckConnection, "Check connection") };
    area.setArea(a);
    EXPECT_TRUE(area.pillBounds().isEmpty());
    EXPECT_TRUE(area.actionButton().isVisible());
    EXPECT_EQ(area.actionButton().getButtonText(), "Check connection");
    const auto action = area.actionBounds();
    EXPECT_EQ(action.getRight(), 600);
    EXPECT_EQ(action.getY(), 2);
    // The room ends 12 px before the button and leaves out 16 px at the left, where the dot is.
    // With the button at x = 480 it would be 480 - 12 - 16 = 452.
    EXPECT_EQ(area.textRoom(), action.getX() - 12 - 16);

    a.notices.push_back(notice(status::Info, "Two"));
    a.notices.push_back(notice(status::Info, "Three"));
    area.setArea(a);
    // The lead notice is already in the line, so the pill counts the others: 3 - 1 = 2. With a
    // lead notice alone there is nothing to count and no pill.
    EXPECT_EQ(area.pillText(), "+2");
    EXPECT_EQ(area.pillBounds().getRight(), action.getX() - 8);
    EXPECT_FALSE(area.infoButton().isVisible());

    a.leadNotice = false;
    area.setArea(a);
    EXPECT_TRUE(area.pillBounds().isEmpty());
    EXPECT_TRUE(area.infoButton().isVisible());
    // Without a lead notice the info button stands in for the pill. It is 24 px square, against
    // the right edge (600 - 24 = 576) and centred in the height ((32 - 24) / 2 = 4).
    EXPECT_EQ(area.infoBounds(), juce::Rectangle<int>(576, 4, 24, 24));
    EXPECT_EQ(area.groupLeft(), 576);

    // A banner outranks the rest: the three notices are still in the area, but neither pill nor
    // info button shows, the banner's text replaces the title, and its button calls
    // onOverrideAction.
    a.banner = { true, status::Error, "Phones blocked", "", "Fix" };
    area.setArea(a);
    EXPECT_TRUE(area.pillBounds().isEmpty());
    EXPECT_FALSE(area.infoButton().isVisible());
    EXPECT_EQ(area.stateText(), "Phones blocked");
    EXPECT_EQ(area.detailShown(), "");
    EXPECT_EQ(area.rowSeverity(), status::Error);
    area.actionButton().onClick();
    EXPECT_EQ(clicks.override, 1);
    area.mouseUp(event(area, { 40, 16 }, { 40, 16 })); // text clicks do nothing under a banner
    EXPECT_EQ(clicks.pill, 0);
}

TEST_F(StatusAreaTest, ShortDetailWhenTheLineIsNarrow)
{
    status::Area a;
    a.title = "Live";
    a.detail = " | Opus 128 kbps stereo with a long label | 12 listeners";
    a.shortDetail = " | 12 listeners";
    area.setArea(a);
    EXPECT_EQ(area.detailShown(), a.detail);
    // Only the size changes, so the choice between the two details has to be made again on a
    // resize, not just in setArea.
    area.setSize(160, 32);
    EXPECT_EQ(area.detailShown(), a.shortDetail);
}

TEST_F(StatusAreaTest, MarqueeRunsOnceByTicks)
{
    status::Area a;
    a.title = "Live";
    a.detail = " | A long detail line that cannot fit in the narrow status area at all";
    area.setSize(2000, 32);
    area.setArea(a);
    EXPECT_FALSE(area.marqueeRunning()); // fits
    // Shrinking is enough to start the marquee; it begins in phase 1, holding the start of the
    // text.
    area.setSize(200, 32);
    ASSERT_TRUE(area.marqueeRunning());
    EXPECT_EQ(area.scroll().phase, 1);
    EXPECT_EQ(area.scroll().offset, 0.0f);
    const float max = area.scroll().max;
    // max is the part of the text that does not fit: 350 px of text in 150 px of room would scroll
    // by 200.
    EXPECT_EQ(max, static_cast<float>(area.textWidth() - area.textRoom()));
    for (int i = 0; i < 29; ++i)
        area.tick();
    EXPECT_EQ(area.scroll().phase, 1);
    area.tick(); // the 30th tick ends the hold
    EXPECT_EQ(area.scroll().phase, 2);
    area.tick();
    EXPECT_EQ(area.scroll().offset, 1.0f);
    int ticks = 0;
    // The counter only ends a loop that would otherwise hang. The loop further down goes on with
    // the same counter, so the limit covers both.
    while (area.scroll().phase == 2 && ticks++ < 10000)
        area.tick();
    EXPECT_EQ(area.scroll().offset, max);
    // The end is held for 30 ticks too. Phase 4 then returns by 3 px a tick: with a max of 100 the
    // first step gives 97, and a max below 3 would stop at 0.
    for (int i = 0; i < 30; ++i)
        area.tick();
    EXPECT_EQ(area.scroll().phase, 4);
    area.tick();
    EXPECT_EQ(area.scroll().offset, std::max(0.0f, max - 3.0f));
    while (area.marqueeRunning() && ticks++ < 10000)
        area.tick();
    EXPECT_EQ(area.scroll().phase, 0);
    EXPECT_EQ(area.scroll().offset, 0.0f);

    // The same area again changes nothing, so the marquee does not restart.
    area.setArea(a);
    EXPECT_FALSE(area.marqueeRunning());
}

TEST_F(StatusAreaTest, DragScrubsAndShortDragIsAClick)
{
    status::Area a;
    a.title = "Live";
    a.detail = " | A long detail line that cannot fit in the narrow status area at all";
    a.leadNotice = true;
    a.notices = { notice(status::Warning, "Lead", status::CheckConnection) }; // action without label
    a.detail = " | Lead with a long text that surely overflows this narrow strip of status";
    area.setSize(220, 32);
    area.setArea(a);
    // The drag below pulls the text by 10 px; with a smaller max the offset would be held at max
    // and never read 10.
    ASSERT_GT(area.scroll().max, 10.0f);

    area.mouseDown(event(area, { 60, 16 }, { 60, 16 }));
    area.mouseDrag(event(area, { 58, 16 }, { 60, 16 })); // 2 px: still a click
    area.mouseUp(event(area, { 58, 16 }, { 60, 16 }));
    ASSERT_EQ(clicks.notices.size(), 1u); // the lead notice's own action
    EXPECT_EQ(clicks.notices[0].text, "Lead");

    area.mouseDown(event(area, { 60, 16 }, { 60, 16 }));
    // The text follows the pointer: 60 - 50 = 10, counted from 0 because no tick has run yet.
    // Phase 0 shows that dragging ends the automatic scroll.
    area.mouseDrag(event(area, { 50, 16 }, { 60, 16 }));
    EXPECT_EQ(area.scroll().phase, 0);
    EXPECT_EQ(area.scroll().offset, 10.0f);
    // The next two pulls go past the ends: 60 - 600 = -540 is held at 0, and 60 + 3000 = 3060 is
    // held at max.
    area.mouseDrag(event(area, { 600, 16 }, { 60, 16 }));
    EXPECT_EQ(area.scroll().offset, 0.0f);
    area.mouseDrag(event(area, { -3000, 16 }, { 60, 16 }));
    EXPECT_EQ(area.scroll().offset, area.scroll().max);
    area.mouseUp(event(area, { -3000, 16 }, { 60, 16 }));
    EXPECT_EQ(clicks.notices.size(), 1u); // a drag is no click
    area.tick();
    EXPECT_FALSE(area.marqueeRunning());
}

TEST_F(StatusAreaTest, ClickRouting)
{
    status::Area a;
    a.title = "Error";
    a.leadNotice = true;
    // The label decides the route. With one, the button carries the action and the text is free to
    // open the list; without one, as in the drag test, a click on the text runs the action itself.
    a.notices = { notice(status::Error, "Relay down", status::CheckConnection, "Check connection"),
                  notice(status::Info, "Other") };
    area.setArea(a);
    area.mouseUp(event(area, { 40, 16 }, { 40, 16 })); // labelled action: text opens the list
    EXPECT_EQ(clicks.pill, 1);
    EXPECT_TRUE(clicks.notices.empty());
    area.actionButton().onClick();
    ASSERT_EQ(clicks.notices.size(), 1u);
    EXPECT_EQ(clicks.notices[0].text, "Relay down");
    const auto pill = area.pillBounds();
    // This point is 3 px above and left of the pill's corner, so outside its bounds. The press
    // point (0, 0) is far away, but no mouseDrag came first, so it still counts as a click.
    area.mouseUp(event(area, pill.getPosition().toFloat() - juce::Point<float>(3, 3), {}));
    EXPECT_EQ(clicks.pill, 2);

    // Only the firewall hint: the button sends a bare CheckConnection notice.
    status::Area hint;
    hint.title = "Live";
    hint.firewallHint = true;
    area.setArea(hint);
    EXPECT_EQ(area.actionButton().getButtonText(), "Check connection");
    area.actionButton().onClick();
    // The first entry is still the "Relay down" click, so the hint's notice is at index 1.
    ASSERT_EQ(clicks.notices.size(), 2u);
    EXPECT_EQ(clicks.notices[1].action, status::CheckConnection);
    EXPECT_TRUE(clicks.notices[1].text.isEmpty());
}

TEST_F(StatusAreaTest, Pixels)
{
    status::Area a;
    a.dot = uirules::StatusDot::Live;
    a.title = "Live";
    a.detail = " | Opus | 2 listeners";
    area.setArea(a);
    for (float scale : { 1.0f, 2.0f }) {
        const auto image = test::render(area, scale);
        EXPECT_TRUE(test::near(test::at(image, scale, 4, 16), Pal::Alive));
        // Glyph edges blend into the background, so text is counted with a wide tolerance and
        // needs only a few matching pixels, while the solid dot is compared at one point.
        EXPECT_GT(test::countNear(image, scale, { 16, 0, 30, 32 }, Pal::Alive, 60), 5); // title in the dot colour
        EXPECT_GT(test::countNear(image, scale, { 50, 0, 150, 32 }, Pal::Smoke, 40), 5);
        EXPECT_GT(test::countNear(image, scale, { 40, 0, 150, 32 }, Pal::Pipe, 20), 2);
    }
    a.leadNotice = true;
    a.notices = { notice(status::Warning, "W", status::CheckConnection, "Check connection"),
                  notice(status::Info, "I"), notice(status::Info, "J") };
    a.detail = " | Listeners keep dropping";
    area.setArea(a);
    for (float scale : { 1.0f, 2.0f }) {
        const auto image = test::render(area, scale);
        EXPECT_GT(test::countNear(image, scale, { 60, 0, 150, 32 }, Pal::Warn, 40), 5);
        const auto pill = area.pillBounds();
        EXPECT_TRUE(test::near(test::at(image, scale, static_cast<float>(pill.getX()) + 3, 16), Pal::Elevated, 8));
        EXPECT_GT(test::countNear(image, scale, pill, Pal::Cream, 60), 3);
        EXPECT_TRUE(test::near(test::at(image, scale, static_cast<float>(area.actionBounds().getX()) + 4, 16),
                               Pal::Elevated, 8));
    }
}

TEST_F(UiTest, NoticesListRows)
{
    uilanguage::applyTag({});
    // The header alone takes 36 px, even with no notices.
    EXPECT_EQ(NoticesList::heightFor({}, 300), 36);
    NoticesList list;
    Notice pinned = notice(status::Error, "Update needed", status::ShowUpdate, "Update");
    pinned.pinned = true;
    const Notice longOne = notice(status::Warning,
                                  "A notice text long enough to wrap onto three lines in a narrow list of notices",
                                  status::CheckConnection, "Check connection");
    const Notice info = notice(status::Info, "Just so you know");
    list.setNotices({ pinned, longOne, info }, 300);
    EXPECT_EQ(list.getHeight(), NoticesList::heightFor({ pinned, longOne, info }, 300));
    // A pinned notice cannot be dismissed, so row 0 has no button. An index past the end gives
    // nullptr here and empty bounds from rowBounds.
    EXPECT_EQ(list.dismissButton(0), nullptr);
    ASSERT_NE(list.dismissButton(1), nullptr);
    EXPECT_EQ(list.dismissButton(7), nullptr);
    EXPECT_EQ(NoticesList::rowHeight(info, 300), 44);
    const auto row1 = list.rowBounds(1);
    EXPECT_GT(row1.getHeight(), 44);
    EXPECT_EQ(row1.getY(), 36 + 44);
    const auto dismiss = list.dismissButton(1)->getBoundsInParent();
    // rowBounds counts from the top of the list, the button's bounds from the top of its parent,
    // which lies below the header. Adding 36 makes them comparable.
    EXPECT_EQ(dismiss.getCentreY() + 36, row1.getCentreY());
    EXPECT_EQ(dismiss.getRight(), 300);
    EXPECT_TRUE(list.rowBounds(5).isEmpty());

    std::vector<Notice> dismissed, clicked;
    // Both callbacks are set after setNotices and still reached, so they must be looked up at the
    // click, not when the rows are built.
    list.onDismissNotice = [&](const Notice& n) { dismissed.push_back(n); };
    list.onNoticeClicked = [&](const Notice& n) { clicked.push_back(n); };
    list.dismissButton(1)->onClick();
    ASSERT_EQ(dismissed.size(), 1u);
    EXPECT_EQ(dismissed[0].text, longOne.text);

    // Rows with an action report a click; a row without one, or a drag, does not.
    auto* rows = list.viewport().getViewedComponent();
    ASSERT_NE(rows, nullptr);
    // Takes the header off to get the rows component's own coordinates, which fits as long as the
    // viewport is not scrolled.
    const auto rowCentre = [&](int i) { return list.rowBounds(i).getCentre().toFloat() - juce::Point<float>(0, 36); };
    rows->mouseUp(event(*rows, rowCentre(2), rowCentre(2)));
    EXPECT_TRUE(clicked.empty());
    rows->mouseUp(event(*rows, rowCentre(1), rowCentre(1)));
    ASSERT_EQ(clicked.size(), 1u);
    EXPECT_EQ(clicked[0].action, status::CheckConnection);

    for (float scale : { 1.0f, 2.0f }) {
        const auto image = test::render(list, scale);
        EXPECT_GT(test::countNear(image, scale, { 14, 0, 120, 36 }, Pal::Ash, 30), 5); // "NOTICES"
        // The icon's box is 14 px high and centred on the row, hence 7 px up from the centre.
        EXPECT_GT(test::countNear(image, scale, { 14, row1.getCentreY() - 7, 14, 14 }, Pal::Warn, 40), 5);
        EXPECT_GT(test::countNear(image, scale, { 38, row1.getY(), 200, row1.getHeight() }, Pal::Warn, 40), 20);
        EXPECT_GT(test::countNear(image, scale, { 38, 36, 200, 44 }, Pal::Heat, 40), 10);
        EXPECT_TRUE(test::near(test::at(image, scale, 100, static_cast<float>(row1.getY())), Pal::Soot, 6));
    }
}

// The header is upper-cased in the UI's language: an English UI on a Turkish
// system reads "NOTICES", not "NOTİCES".
TEST_F(UiTest, NoticesHeaderUpperCasesWithTheUiLanguage)
{
    uilanguage::applyTag({});
    // Builds a new list on each call, so the header is made under the LC_ALL set just before.
    const auto header = [] {
        NoticesList list;
        list.setNotices({}, 300);
        return test::render(list, 2.0f);
    };
    const juce::String saved = juce::SystemStats::getEnvironmentVariable("LC_ALL", {});
    ::setenv("LC_ALL", "C", 1);
    const auto plain = header();
    ::setenv("LC_ALL", "tr_TR.UTF-8", 1);
    const auto turkish = header();
    // LC_ALL goes back before the first ASSERT, since a failing ASSERT leaves the test at once and
    // later tests would run with the Turkish locale. An empty value counts as unset.
    if (saved.isEmpty())
        ::unsetenv("LC_ALL");
    else
        ::setenv("LC_ALL", saved.toRawUTF8(), 1);
    ASSERT_EQ(plain.getBounds(), turkish.getBounds());
    int differing = 0;
    for (int y = 0; y < plain.getHeight(); ++y)
        for (int x = 0; x < plain.getWidth(); ++x)
            differing += plain.getPixelAt(x, y) != turkish.getPixelAt(x, y) ? 1 : 0;
    EXPECT_EQ(differing, 0);
    // Two blank images would match as well, so the header must also have ink.
    EXPECT_GT(test::countNear(plain, 2.0f, { 14, 0, 120, 36 }, Pal::Ash, 30), 5);
}

} // namespace
} // namespace sonvale::ui
