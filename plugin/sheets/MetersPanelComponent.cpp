#include "plugin/sheets/MetersPanelComponent.h"

#include "plugin/uikit/Fonts.h"
#include "plugin/uikit/Palette.h"

#include <algorithm>
#include <atomic>

namespace {


constexpr const char* kChannelNames[] = { "L", "R", "C", "LFE", "Ls", "Rs", "Lss", "Rss", "Ltf", "Rtf", "Ltr", "Rtr" };

struct Zone {
    float fromDb, toDb;
    juce::uint32 argb;
};
constexpr Zone kZones[] = { { -60.0f, -18.0f, 0xFF22C55E }, { -18.0f, -12.0f, 0xFF86EFAC },
                            { -12.0f, -6.0f, 0xFFEAB308 },  { -6.0f, 0.0f, 0xFFEF4444 } };

struct Tick {
    int db;
    float pos;
};
constexpr Tick kTicks[] = { { 0, 1.0f },    { -6, 0.9f },  { -12, 0.8f }, { -18, 0.7f },
                            { -24, 0.6f }, { -36, 0.4f }, { -48, 0.2f }, { -60, 0.0f } };

float dbToPos(float db) { return (db + 60.0f) / 60.0f; }

std::atomic<bool> barsCopiedForTest { false };

} // namespace

MetersPanelComponent::MetersPanelComponent()
    : caption(juce::translate("LEVEL"))
    , captionFont(sonvale::ui::font(sonvale::ui::TextRole::Caption))
    , scaleFont(sonvale::ui::font(sonvale::ui::TextRole::MonoTiny))
    , nameFont(sonvale::ui::font(sonvale::ui::TextRole::MonoSmall, sonvale::ui::SemiBold))
{
    setOpaque(true);
}

MetersPanelComponent::~MetersPanelComponent() = default;

void MetersPanelComponent::setBarsCopiedForTest(bool copied) { barsCopiedForTest.store(copied); }

void MetersPanelComponent::setChannelCount(int n) { meters.setChannelCount(n); }

void MetersPanelComponent::setLevel(int channel, float x) { meters.setLevel(channel, x); }

bool MetersPanelComponent::updateAnimation()
{
    if (!meters.step())
        return false;
    repaintArea = movedArea();
    requested = meters;
    requestedWidth = getWidth();
    requestedHeight = getHeight();
    for (const auto& r : repaintArea)
        repaint(r);
    return true;
}

juce::RectangleList<int> MetersPanelComponent::movedArea() const
{
    const auto whole = juce::RectangleList<int>(getLocalBounds());
    if (requested.channelCount != meters.channelCount || requestedWidth != getWidth() || requestedHeight != getHeight())
        return whole;
    // Each rectangle reaches a logical pixel past what is drawn, for the
    // edges' anti-aliasing at any scale.
    const auto geo = sonvale::uirules::meterGeometry(meters.channelCount, getWidth(), getHeight());
    const float hm = static_cast<float>(geo.height), bottom = static_cast<float>(geo.bottom);
    juce::RectangleList<int> area;
    for (int i = 0; i < meters.channelCount; ++i) {
        const auto idx = static_cast<std::size_t>(i);
        const auto &was = requested.channels[idx], &now = meters.channels[idx];
        const int x = geo.left + i * (geo.bar + geo.gap);
        std::vector<juce::Rectangle<int>> bar;
        const auto rows = [&](float y0, float y1) {
            return juce::Rectangle<float>(static_cast<float>(x - 1), y0 - 1.0f, static_cast<float>(geo.bar + 2), y1 - y0 + 2.0f)
                .getSmallestIntegerContainer();
        };
        if (requested.clip[idx] != meters.clip[idx])
            bar.push_back(rows(static_cast<float>(geo.top) - 8.0f, static_cast<float>(geo.top) - 3.0f));
        if (was.display != now.display) {
            const float a = was.display > 0.001f ? was.display * hm : 0.0f;
            const float b = now.display > 0.001f ? now.display * hm : 0.0f;
            // Below the lower top only the corners under it change (radius
            // 3), unless the bar is short enough to round its bottom too.
            const float low = std::min(a, b);
            bar.push_back(rows(bottom - std::max(a, b), low < 8.0f ? bottom : bottom - low + 3.0f));
        }
        if (was.peak != now.peak)
            for (const float p : { was.peak, now.peak })
                if (p > 0.01f)
                    bar.push_back(rows(bottom - p * hm - 1.0f, bottom - p * hm + 1.0f));
        // The peak mark's anti-aliased corners come out a shade different
        // when a clip edge crosses the mark, so a repaint that touches it
        // takes it whole; rectangles that meet are joined for the same reason.
        if (now.peak > 0.01f) {
            const auto mark = rows(bottom - now.peak * hm - 1.0f, bottom - now.peak * hm + 1.0f);
            for (auto& r : bar)
                if (r.intersects(mark))
                    r = r.getUnion(mark);
        }
        for (bool joined = true; joined;) {
            joined = false;
            for (std::size_t a = 0; a < bar.size() && !joined; ++a)
                for (std::size_t b = a + 1; b < bar.size() && !joined; ++b)
                    if (bar[a].intersects(bar[b])) {
                        bar[a] = bar[a].getUnion(bar[b]);
                        bar.erase(bar.begin() + static_cast<std::ptrdiff_t>(b));
                        joined = true;
                    }
        }
        for (const auto& r : bar)
            area.addWithoutMerging(r);
    }
    area.clipTo(getLocalBounds());
    return area;
}

void MetersPanelComponent::mouseDown(const juce::MouseEvent&)
{
    meters.clearClips();
    repaint();
}

void MetersPanelComponent::refreshCaches(const sonvale::uirules::MeterGeometry& geo, float pixelScale)
{
    const CacheKey key { getWidth(), getHeight(), meters.channelCount, pixelScale };
    if (key == cacheKey && background.isValid())
        return;
    cacheKey = key;
    const int pw = std::max(1, juce::roundToInt(getWidth() * pixelScale));
    const int ph = std::max(1, juce::roundToInt(getHeight() * pixelScale));
    background = juce::Image(juce::Image::RGB, pw, ph, false);
    {
        juce::Graphics bg(background);
        bg.fillAll(Pal::Void);
        bg.addTransform(juce::AffineTransform::scale(pixelScale));
        paintStatic(bg, geo);
    }
    // The bar's inside (bar - 2 wide, the whole scale high): zones and gloss.
    const float bar = static_cast<float>(geo.bar), hm = static_cast<float>(std::max(1, geo.height));
    barBrush = juce::Image(juce::Image::RGB, std::max(1, juce::roundToInt((bar - 2.0f) * pixelScale)),
                           std::max(1, juce::roundToInt(hm * pixelScale)), true);
    juce::Graphics b(barBrush);
    b.addTransform(juce::AffineTransform::scale(pixelScale));
    for (const auto& z : kZones) {
        const float y0 = hm - dbToPos(z.toDb) * hm, y1 = hm - dbToPos(z.fromDb) * hm;
        b.setColour(juce::Colour(z.argb));
        b.fillRect(juce::Rectangle<float>(0.0f, y0, bar - 2.0f, y1 - y0));
    }
    juce::ColourGradient gloss(juce::Colours::white.withAlpha(static_cast<juce::uint8>(0x14)), -1.0f, 0.0f,
                               juce::Colours::white.withAlpha(static_cast<juce::uint8>(0)), bar - 1.0f, 0.0f, false);
    gloss.addColour(0.5, juce::Colours::white.withAlpha(static_cast<juce::uint8>(0x05)));
    b.setGradientFill(gloss);
    b.fillRect(juce::Rectangle<float>(0.0f, 0.0f, bar - 2.0f, hm));
    splitBrush();
}

void MetersPanelComponent::splitBrush()
{
    // Bands of identical rows (the zones), each cut into runs of equal
    // columns (the gloss). Too many runs: the brush is copied instead.
    constexpr std::size_t kMaxRuns = 256;
    brushRuns.clear();
    const juce::Image::BitmapData data(barBrush, juce::Image::BitmapData::readOnly);
    const int w = barBrush.getWidth(), h = barBrush.getHeight();
    const auto sameRows = [&](int a, int b) {
        for (int x = 0; x < w; ++x)
            if (data.getPixelColour(x, a) != data.getPixelColour(x, b))
                return false;
        return true;
    };
    for (int top = 0; top < h;) {
        int bottom = top + 1;
        while (bottom < h && sameRows(top, bottom))
            ++bottom;
        for (int left = 0; left < w;) {
            const auto colour = data.getPixelColour(left, top);
            int right = left + 1;
            while (right < w && data.getPixelColour(right, top) == colour)
                ++right;
            brushRuns.push_back({ top, bottom, left, right, colour });
            left = right;
        }
        if (brushRuns.size() > kMaxRuns) {
            brushRuns.clear();
            return;
        }
        top = bottom;
    }
}

void MetersPanelComponent::paintStatic(juce::Graphics& g, const sonvale::uirules::MeterGeometry& geo)
{
    const float left = static_cast<float>(geo.left), total = static_cast<float>(geo.total);
    const float top = static_cast<float>(geo.top), hm = static_cast<float>(geo.height);
    const float bottom = static_cast<float>(geo.bottom), bar = static_cast<float>(geo.bar);

    g.setColour(Pal::Ash);
    g.setFont(captionFont);
    g.drawText(caption, juce::Rectangle<float>(left + total / 2.0f - 60.0f, 8.0f, 120.0f, 14.0f),
               juce::Justification::centred, false);

    g.setFont(scaleFont);
    for (const auto& t : kTicks) {
        const float y = bottom - t.pos * hm;
        g.setColour(Pal::Soot.withAlpha(0.4f));
        g.fillRect(juce::Rectangle<float>(left, y, total, 0.5f));
        g.setColour(Pal::Ash);
        g.drawText(juce::String(t.db), juce::Rectangle<float>(0.0f, y - 5.0f, 22.0f, 10.0f),
                   juce::Justification::centredRight, false);
    }

    g.setFont(nameFont);
    for (int i = 0; i < meters.channelCount; ++i) {
        const float x = left + static_cast<float>(i * (geo.bar + geo.gap));
        g.setColour(Pal::Well);
        g.fillRoundedRectangle(x, top, bar, hm, 4.0f);
        g.setColour(Pal::Soot);
        g.drawRoundedRectangle(x, top, bar, hm, 4.0f, 1.0f);
        g.setColour(Pal::Ash);
        g.drawText(i < 12 ? kChannelNames[i] : "?", juce::Rectangle<float>(x - 4.0f, bottom + 2.0f, bar + 8.0f, 16.0f),
                   juce::Justification::centredTop, false);
    }
}

void MetersPanelComponent::paint(juce::Graphics& g)
{
    const auto geo = sonvale::uirules::meterGeometry(meters.channelCount, getWidth(), getHeight());
    const float pixelScale = std::max(0.25f, g.getInternalContext().getPhysicalPixelScaleFactor());
    refreshCaches(geo, pixelScale);

    const float left = static_cast<float>(geo.left);
    const float top = static_cast<float>(geo.top), hm = static_cast<float>(geo.height);
    const float bottom = static_cast<float>(geo.bottom), bar = static_cast<float>(geo.bar);
    // Background pixels (the copy, the corners given back) copied straight
    // even where a fractional scale's rounding leaves the offset a hair off
    // whole pixels: else they are interpolated, and differ with where the
    // clip starts a row.
    g.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
    // A whole repaint copies the background at once. A partial one goes
    // column by column (each bar with half the gaps beside it), copying only
    // the clipped part of the background: the framework clips a whole-image
    // copy to a list of rectangles slowly (an edge table of the whole image
    // with every gap cut out row by row). Both give the same pixels.
    const bool whole = g.getClipBounds() == getLocalBounds();
    if (whole)
        g.drawImageTransformed(background, juce::AffineTransform::scale(1.0f / pixelScale));
    for (int i = 0; i < meters.channelCount; ++i) {
        const int step = geo.bar + geo.gap;
        juce::Graphics::ScopedSaveState column(g);
        if (!whole) {
            const int columnLeft = i == 0 ? 0 : geo.left + i * step - geo.gap / 2;
            const int columnRight = i == meters.channelCount - 1 ? getWidth() : geo.left + (i + 1) * step - geo.gap / 2;
            // One pixel over the next column's edge: at a fractional scale
            // the clip's device rectangle is cut short.
            if (!g.reduceClipRegion(juce::Rectangle<int>(columnLeft, 0, columnRight - columnLeft + 1, getHeight())))
                continue;
            juce::Graphics::ScopedSaveState device(g);
            g.addTransform(juce::AffineTransform::scale(1.0f / pixelScale));
            const auto dirty = g.getClipBounds().getIntersection(background.getBounds());
            if (!dirty.isEmpty())
                g.drawImageAt(background.getClippedImage(dirty), dirty.getX(), dirty.getY());
        }

        const auto& ch = meters.channels[static_cast<std::size_t>(i)];
        const float x = left + static_cast<float>(i * step);
        // Only what the repaint area touches: a frame usually repaints a few
        // rows of each bar, and an edge table outside it is wasted.
        const auto touched = [&g](juce::Rectangle<float> r) {
            return g.clipRegionIntersects(r.expanded(1.0f).getSmallestIntegerContainer());
        };
        if (touched({ x, top - 8.0f, bar, 5.0f })) {
            g.setColour(meters.clip[static_cast<std::size_t>(i)] ? Pal::Heat : Pal::Soot);
            g.fillRoundedRectangle(x, top - 8.0f, bar, 5.0f, 2.0f);
        }

        if (ch.display > 0.001f) {
            // The zones under the bar's height, copied from the brush; then
            // the rounded corners given back to the background.
            const float f = ch.display * hm;
            const juce::Rectangle<float> fill(x + 1.0f, bottom - f, bar - 2.0f, f - 1.0f);
            if (fill.getHeight() > 0.0f && touched(fill)) {
                const auto px = (fill * pixelScale).getSmallestIntegerContainer();
                const int srcY = px.getY() - juce::roundToInt(top * pixelScale);
                juce::Graphics::ScopedSaveState save(g);
                g.addTransform(juce::AffineTransform::scale(1.0f / pixelScale));
                if (brushRuns.empty() || barsCopiedForTest.load(std::memory_order_relaxed)) {
                    g.drawImage(barBrush, px.getX(), px.getY(), px.getWidth(), px.getHeight(), 0, std::max(0, srcY),
                                px.getWidth(), px.getHeight());
                } else {
                    // The same pixels as that copy: brush rows from srcY on,
                    // columns from 0, within px.
                    const int from = std::max(0, srcY), to = from + px.getHeight();
                    for (const auto& run : brushRuns) {
                        const int y0 = std::max(run.top, from), y1 = std::min(run.bottom, to);
                        const int x1 = std::min(run.right, px.getWidth());
                        if (y0 >= y1 || run.left >= x1)
                            continue;
                        g.setColour(run.colour);
                        g.fillRect(px.getX() + run.left, px.getY() + y0 - from, x1 - run.left, y1 - y0);
                    }
                }
            }
            const auto backgroundFill = juce::FillType(background, juce::AffineTransform::scale(1.0f / pixelScale));
            const float r = std::min(3.0f, std::min(fill.getWidth(), fill.getHeight()) / 2.0f);
            for (const bool topEdge : { true, false }) {
                juce::Path corners;
                const float y = topEdge ? fill.getY() : fill.getBottom();
                if (!touched({ fill.getX(), topEdge ? y : y - r, fill.getWidth(), r }))
                    continue;
                for (const bool leftEdge : { true, false }) {
                    const float cx = leftEdge ? fill.getX() : fill.getRight();
                    const float sx = leftEdge ? 1.0f : -1.0f, sy = topEdge ? 1.0f : -1.0f;
                    corners.startNewSubPath(cx, y);
                    corners.lineTo(cx + sx * r, y);
                    corners.quadraticTo(cx, y, cx, y + sy * r);
                    corners.closeSubPath();
                }
                g.setFillType(backgroundFill);
                g.fillPath(corners);
            }
        }

        if (ch.peak > 0.01f && touched({ x + 1.0f, bottom - ch.peak * hm - 1.0f, bar - 2.0f, 2.0f })) {
            g.setColour(Pal::Cream.withAlpha(0.8f));
            g.fillRect(juce::Rectangle<float>(x + 1.0f, bottom - ch.peak * hm - 1.0f, bar - 2.0f, 2.0f));
        }
    }
}
