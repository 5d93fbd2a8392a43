/*
 * Draws the plug-in window and keeps its meters moving. The timer copies the processor's levels
 * into shownLevels, updates shownChannels and asks for a repaint; paint only reads those two. The
 * codec box is a child component placed by resized, in a gap that paint leaves free.
 */
#include "plugin/ui/SonvaleEditor.h"

#include "../PluginProcessor.h"

namespace {

constexpr int kWidth = 420;
constexpr int kHeight = 240;
constexpr float kMeterFloorDb = -60.0f;
constexpr float kDecayPerTick = 0.85f; // peak hold fades over about half a second at 30 Hz

} // namespace

SonvaleEditor::SonvaleEditor(SonvaleProcessor& p)
    : juce::AudioProcessorEditor(p), processor(p)
{
    // Items first: the attachment maps the parameter's index to item id index + 1.
    codecBox.addItemList(SonvaleProcessor::codecChoices(), 1);
    // The attachment refers to codecBox and is declared after it in the class, so it is destroyed
    // first.
    codecAttachment = std::make_unique<juce::AudioProcessorValueTreeState::ComboBoxAttachment>(p.parameters, "codec", codecBox);
    addAndMakeVisible(codecBox);
    setSize(kWidth, kHeight);
    startTimerHz(30);
}

SonvaleEditor::~SonvaleEditor()
{
    stopTimer();
}

void SonvaleEditor::timerCallback()
{
    std::array<float, 16> fresh {};
    processor.getLevels(fresh.data(), static_cast<int>(fresh.size()));
    // The lower limit keeps paint from dividing by zero; the upper one matches the size of
    // shownLevels.
    shownChannels = juce::jlimit(1, 16, processor.getTotalNumInputChannels());
    for (size_t c = 0; c < shownLevels.size(); ++c)
        shownLevels[c] = std::max(fresh[c], shownLevels[c] * kDecayPerTick);
    repaint();
}

void SonvaleEditor::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(0xff15171c));
    auto area = getLocalBounds().reduced(16);

    g.setColour(juce::Colours::white);
    g.setFont(juce::Font(22.0f, juce::Font::bold));
    g.drawText("Sonvale", area.removeFromTop(30), juce::Justification::centredLeft);
    g.setFont(juce::Font(13.0f));
    g.setColour(juce::Colour(0xffa0a6b0));
    g.drawText(juce::String("Version ") + JucePlugin_VersionString + "  |  " + juce::translate("Input") + ": "
            + processor.getChannelLayoutString(),
        area.removeFromTop(20), juce::Justification::centredLeft);

    area.removeFromTop(48); // codec box
    auto meters = area.reduced(0, 4);
    // At the default size 102 px remain, so 2 channels reach the cap of 14 and 8 channels get 12 -
    // 3 = 9.
    const int rowHeight = std::max(4, std::min(14, meters.getHeight() / shownChannels - 3));
    for (int c = 0; c < shownChannels; ++c) {
        auto row = meters.removeFromTop(rowHeight);
        meters.removeFromTop(3);
        const float db = juce::Decibels::gainToDecibels(shownLevels[static_cast<size_t>(c)], kMeterFloorDb);
        // Bar length is linear in dB: a gain of 0.5 is about -6 dB and fills 0.9 of the row.
        const float fraction = juce::jmap(db, kMeterFloorDb, 0.0f, 0.0f, 1.0f);
        g.setColour(juce::Colour(0xff2a2e36));
        g.fillRect(row);
        g.setColour(db > -3.0f ? juce::Colour(0xffe5533d) : juce::Colour(0xff3ccf91));
        g.fillRect(row.withWidth(juce::roundToInt(static_cast<float>(row.getWidth()) * fraction)));
    }
}

void SonvaleEditor::resized()
{
    auto area = getLocalBounds().reduced(16);
    // Must fit paint's layout, which leaves 50 to 98 of the inner area empty; the box takes 56 to
    // 84.
    area.removeFromTop(56);
    codecBox.setBounds(area.removeFromTop(28).withWidth(200));
}
