/*
 * Passes levels and clicks on to a MeterState and paints the meters from it. setLevel only records
 * a value; updateAnimation advances the state and decides whether to repaint. paint changes no
 * state: it works out the layout from the current size, draws the caption and scale, then draws
 * each channel from back to front.
 */
#include "plugin/ui/MetersPanelComponent.h"

#include "plugin/ui/Fonts.h"
#include "plugin/ui/Palette.h"

namespace {

using sonvale::uirules::levelToPos;

// Indexed by channel number alone, so a two-channel input shows L and R and a six-channel one ends
// with Ls and Rs.
constexpr const char* kChannelNames[] = { "L", "R", "C", "LFE", "Ls", "Rs", "Lss", "Rss", "Ltf", "Rtf", "Ltr", "Rtr" };

struct Zone {
    float fromDb, toDb;
    juce::uint32 argb;
};
// The bands must meet without gaps from -60 to 0 dB, since the fill gets its colours only from
// them.
constexpr Zone kZones[] = { { -60.0f, -18.0f, 0xFF22C55E }, { -18.0f, -12.0f, 0xFF86EFAC },
                            { -12.0f, -6.0f, 0xFFEAB308 },  { -6.0f, 0.0f, 0xFFEF4444 } };

struct Tick {
    int db;
    float pos;
};
// Each pos must agree with dbToPos or the lines drift from the colour bands: -36 dB gives 24 / 60
// = 0.4.
constexpr Tick kTicks[] = { { 0, 1.0f },    { -6, 0.9f },  { -12, 0.8f }, { -18, 0.7f },
                            { -24, 0.6f }, { -36, 0.4f }, { -48, 0.2f }, { -60, 0.0f } };

float dbToPos(float db) { return (db + 60.0f) / 60.0f; }

} // namespace

MetersPanelComponent::MetersPanelComponent() : caption(juce::translate("LEVEL"))
{
    setOpaque(false);
}

MetersPanelComponent::~MetersPanelComponent() = default;

void MetersPanelComponent::setChannelCount(int n) { meters.setChannelCount(n); }

void MetersPanelComponent::setLevel(int channel, float x) { meters.setLevel(channel, x); }

bool MetersPanelComponent::updateAnimation()
{
    if (!meters.step())
        return false;
    repaint();
    return true;
}

void MetersPanelComponent::mouseDown(const juce::MouseEvent&)
{
    meters.clearClips();
    repaint();
}

void MetersPanelComponent::paint(juce::Graphics& g)
{
    using namespace sonvale::ui;
    const auto geo = sonvale::uirules::meterGeometry(meters.channelCount, getWidth(), getHeight());
    const float left = static_cast<float>(geo.left), total = static_cast<float>(geo.total);
    const float top = static_cast<float>(geo.top), hm = static_cast<float>(geo.height);
    const float bottom = static_cast<float>(geo.bottom), bar = static_cast<float>(geo.bar);

    g.setColour(Pal::Ash);
    g.setFont(font(0));
    g.drawText(caption, juce::Rectangle<float>(left + total / 2.0f - 60.0f, 8.0f, 120.0f, 14.0f),
               juce::Justification::centred, false);

    g.setFont(font(8));
    for (const auto& t : kTicks) {
        // Screen y grows downwards, so positions are subtracted from the bottom: with bottom 230
        // and height 200, -6 dB lies at 230 - 180 = 50.
        const float y = bottom - t.pos * hm;
        g.setColour(Pal::Soot.withAlpha(0.4f));
        g.fillRect(juce::Rectangle<float>(left, y, total, 0.5f));
        g.setColour(Pal::Ash);
        g.drawText(juce::String(t.db), juce::Rectangle<float>(0.0f, y - 5.0f, 22.0f, 10.0f),
                   juce::Justification::centredRight, false);
    }

    const auto nameFont = font(7, SemiBold);
    for (int i = 0; i < meters.channelCount; ++i) {
        const auto& ch = meters.channels[static_cast<std::size_t>(i)];
        const float x = left + static_cast<float>(i * (geo.bar + geo.gap));
        g.setColour(meters.clip[static_cast<std::size_t>(i)] ? Pal::Heat : Pal::Soot);
        g.fillRoundedRectangle(x, top - 8.0f, bar, 5.0f, 2.0f);

        g.setColour(Pal::Well);
        g.fillRoundedRectangle(x, top, bar, hm, 4.0f);
        g.setColour(Pal::Soot);
        g.drawRoundedRectangle(x, top, bar, hm, 4.0f, 1.0f);

        if (ch.display > 0.001f) {
            const float f = ch.display * hm;
            // Inset by one pixel at the sides and bottom so the outline stays visible.
            const juce::Rectangle<float> fill(x + 1.0f, bottom - f, bar - 2.0f, f - 1.0f);
            // Restores the clip region at the end of this block; otherwise the peak line and
            // channel name would be cut to the fill.
            juce::Graphics::ScopedSaveState save(g);
            juce::Path clip;
            clip.addRoundedRectangle(fill, 3.0f);
            g.reduceClipRegion(clip);
            // Bands are drawn at full height and the clip shows only the part below the level, so
            // colours stay at their dB positions. A display of 0.75 shows the whole first band and
            // half of the -18 to -12 one.
            for (const auto& z : kZones) {
                const float y0 = bottom - dbToPos(z.toDb) * hm, y1 = bottom - dbToPos(z.fromDb) * hm;
                g.setColour(juce::Colour(z.argb));
                g.fillRect(juce::Rectangle<float>(x + 1.0f, y0, bar - 2.0f, y1 - y0));
            }
            // Both end points share y 0, so the highlight fades only from left to right.
            juce::ColourGradient gloss(juce::Colours::white.withAlpha(static_cast<juce::uint8>(0x14)), x, 0.0f,
                                       juce::Colours::white.withAlpha(static_cast<juce::uint8>(0)), x + bar, 0.0f,
                                       false);
            gloss.addColour(0.5, juce::Colours::white.withAlpha(static_cast<juce::uint8>(0x05)));
            g.setGradientFill(gloss);
            g.fillRect(fill);
        }

        if (ch.peak > 0.01f) {
            g.setColour(Pal::Cream.withAlpha(0.8f));
            // Two pixels high and centred on the peak, which may stand above the bar.
            g.fillRect(juce::Rectangle<float>(x + 1.0f, bottom - ch.peak * hm - 1.0f, bar - 2.0f, 2.0f));
        }

        g.setColour(Pal::Ash);
        g.setFont(nameFont);
        g.drawText(i < 12 ? kChannelNames[i] : "?", juce::Rectangle<float>(x - 4.0f, bottom + 2.0f, bar + 8.0f, 16.0f),
                   juce::Justification::centredTop, false);
    }
}
