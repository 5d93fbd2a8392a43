// The title bar's notice line: the marquee tick by tick, restarts, and
// pixels at 1x and 2x.
#include "tests/plugin/UiTestSupport.h"

#include "plugin/uikit/NoticeLine.h"

namespace sonvale::ui {
namespace {

using test::at;
using test::countNear;
using test::near;
using test::render;
using test::UiTest;

constexpr int kHeight = 20;
constexpr const char* kLongText = "Sonvale 2.4 is out with a new meter and faster Remote joins";
constexpr const char* kShortText = "News";

// The last pixel column, 1 px below the top (above the glyphs).
juce::Colour rightEdge(const juce::Image& image, float scale)
{
    return image.getPixelAt(image.getWidth() - 1, juce::roundToInt(scale));
}

class NoticeLineTest : public UiTest {
protected:
    // A visible line `overflowPx` narrower than its text.
    void showOverflowing(int overflowPx)
    {
        line.setButtonText(kLongText);
        line.setVisible(true);
        line.setSize(line.textWidthPx() - overflowPx, kHeight);
    }

    void steps(int n)
    {
        for (int i = 0; i < n; ++i)
            line.step();
    }

    NoticeLine line;
};

TEST_F(NoticeLineTest, FittingTextStaysStill)
{
    line.setButtonText(kShortText);
    line.setVisible(true);
    line.setSize(170, kHeight);
    ASSERT_LT(line.textWidthPx(), 170);
    EXPECT_EQ(line.phase(), NoticeLine::still);
    EXPECT_FALSE(line.isTimerRunning());
    EXPECT_EQ(line.fadeWidth(), 0);
    line.step();
    EXPECT_EQ(line.phase(), NoticeLine::still);
    EXPECT_EQ(line.offset(), 0.0f);
    EXPECT_FALSE(line.getWantsKeyboardFocus());
}

// 100 px too long: 30 ticks held, 100 forward, 30 held, 34 back, then still.
TEST_F(NoticeLineTest, MarqueeRunsOnceToTheEndAndBack)
{
    showOverflowing(100);
    ASSERT_GT(line.getWidth(), 0);
    EXPECT_EQ(line.phase(), NoticeLine::holdStart);
    EXPECT_TRUE(line.isTimerRunning());
    EXPECT_EQ(line.fadeWidth(), 12);

    steps(29);
    EXPECT_EQ(line.phase(), NoticeLine::holdStart);
    steps(1);
    EXPECT_EQ(line.phase(), NoticeLine::forward);
    EXPECT_EQ(line.offset(), 0.0f);

    // The fade stays 12 px wide while 12 px or more are hidden, then shrinks.
    for (int tick = 1; tick <= 100; ++tick) {
        line.step();
        ASSERT_EQ(line.offset(), static_cast<float>(tick));
        ASSERT_EQ(line.fadeWidth(), std::min(12, 100 - tick)) << "tick " << tick;
        ASSERT_EQ(line.phase(), tick < 100 ? NoticeLine::forward : NoticeLine::holdEnd) << "tick " << tick;
    }

    steps(29);
    EXPECT_EQ(line.phase(), NoticeLine::holdEnd);
    EXPECT_EQ(line.offset(), 100.0f);
    steps(1);
    EXPECT_EQ(line.phase(), NoticeLine::back);

    steps(33);
    EXPECT_EQ(line.phase(), NoticeLine::back);
    EXPECT_EQ(line.offset(), 1.0f);
    steps(1);
    EXPECT_EQ(line.phase(), NoticeLine::still);
    EXPECT_EQ(line.offset(), 0.0f);
    EXPECT_FALSE(line.isTimerRunning());
    EXPECT_EQ(line.fadeWidth(), 12);

    // Still until something restarts it.
    steps(60);
    EXPECT_EQ(line.phase(), NoticeLine::still);
    EXPECT_EQ(line.offset(), 0.0f);
}

TEST_F(NoticeLineTest, RestartsOnResizeAndShowNotOnSameText)
{
    showOverflowing(100);
    steps(30 + 40);
    ASSERT_EQ(line.offset(), 40.0f);

    line.setButtonText(kLongText);
    EXPECT_EQ(line.offset(), 40.0f);
    EXPECT_EQ(line.phase(), NoticeLine::forward);

    line.setSize(line.getWidth() + 1, kHeight);
    EXPECT_EQ(line.offset(), 0.0f);
    EXPECT_EQ(line.phase(), NoticeLine::holdStart);
    EXPECT_TRUE(line.isTimerRunning());

    // Hidden: the timer stops where it is; shown again: from the start.
    steps(30 + 10);
    line.setVisible(false);
    EXPECT_FALSE(line.isTimerRunning());
    EXPECT_EQ(line.offset(), 10.0f);
    line.restart();
    EXPECT_EQ(line.phase(), NoticeLine::still);
    line.setVisible(true);
    EXPECT_EQ(line.phase(), NoticeLine::holdStart);
    EXPECT_EQ(line.offset(), 0.0f);
    EXPECT_TRUE(line.isTimerRunning());

    // A new text that fits stops the marquee once the owner restarts it.
    line.setButtonText(kShortText);
    line.restart();
    EXPECT_EQ(line.phase(), NoticeLine::still);
    EXPECT_FALSE(line.isTimerRunning());

    line.setSize(0, kHeight);
    line.setButtonText(kLongText);
    line.restart();
    EXPECT_EQ(line.phase(), NoticeLine::still);
    EXPECT_FALSE(line.isTimerRunning());
}

TEST_F(NoticeLineTest, HairlineAndFadeAtBothScales)
{
    showOverflowing(100);
    const int w = line.getWidth();
    for (const float scale : { 1.0f, 2.0f }) {
        SCOPED_TRACE(scale);
        line.restart();
        steps(30 + 50); // 50 px still hidden

        auto image = render(line, scale);
        for (const int x : { 0, w / 2, w - 1 })
            EXPECT_TRUE(near(at(image, scale, x + 0.25f, kHeight - 2 + 0.25f), Pal::Coal)) << x;
        EXPECT_EQ(countNear(image, scale, { 0, kHeight - 1, w, 1 }, Pal::Coal, 10), 0);

        // Opaque Surface at the right edge, clear 12 px to its left.
        EXPECT_TRUE(near(rightEdge(image, scale), Pal::Surface, 3));
        EXPECT_TRUE(near(at(image, scale, w - 13.0f, 1.0f), Pal::Void, 3));

        // At the end nothing is hidden and nothing fades.
        steps(50);
        ASSERT_EQ(line.phase(), NoticeLine::holdEnd);
        image = render(line, scale);
        EXPECT_TRUE(near(rightEdge(image, scale), Pal::Void, 3));
    }
}

TEST_F(NoticeLineTest, TextIsCreamWhenHighlighted)
{
    line.setButtonText(kShortText);
    line.setVisible(true);
    line.setSize(170, kHeight);
    const juce::Rectangle<int> text { 0, 0, line.textWidthPx(), kHeight - 3 };
    for (const float scale : { 1.0f, 2.0f }) {
        for (const bool highlighted : { false, true }) {
            SCOPED_TRACE(testing::Message() << scale << (highlighted ? " highlighted" : " plain"));
            juce::Image image(juce::Image::ARGB, juce::roundToInt(170 * scale), juce::roundToInt(kHeight * scale),
                              true);
            {
                juce::Graphics g(image);
                g.fillAll(Pal::Void);
                g.addTransform(juce::AffineTransform::scale(scale));
                line.paintButton(g, highlighted, false);
            }
            const int cream = countNear(image, scale, text, Pal::Cream, 6);
            const int smoke = countNear(image, scale, text, Pal::Smoke, 6);
            // Edges of Cream glyphs can blend to a Smoke-like grey; Cream
            // itself never appears in plain text.
            if (highlighted) {
                EXPECT_GT(cream, 4 * std::max(1, smoke));
            } else {
                EXPECT_GT(smoke, 4);
                EXPECT_EQ(cream, 0);
            }
            // A text that fits has no fade at the right edge.
            EXPECT_TRUE(near(rightEdge(image, scale), Pal::Void, 3));
        }
    }
}

} // namespace
} // namespace sonvale::ui
