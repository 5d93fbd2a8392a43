#include "plugin/uitext/RefusedWords.h"

namespace sonvale::listenerrefused {

Words wordsFor(const Summary& summary, long long ageMs)
{
    // Taken as unsigned, so "no refusal yet" (-1) is never recent.
    if (!summary.present || static_cast<unsigned long long>(ageMs) > static_cast<unsigned long long>(kRecentRefusalMs))
        return {};

    Words w;
    switch (summary.reason) {
    case 0:
        if (summary.limit > 0) {
            w.body = juce::translate("Listeners can't join right now: this stream is full ({limit} listeners). New "
                                     "listeners can join when someone leaves. Turned away: {count}.");
            w.headline = juce::translate("Stream full ({limit} listeners)");
        } else {
            w.body = juce::translate("Listeners can't join right now: this stream is full. New listeners can join "
                                     "when someone leaves. Turned away: {count}.");
            w.headline = juce::translate("Stream full");
        }
        break;
    case 2:
        w.body = juce::translate("One shared network (such as a school, office or mobile carrier) has used all its "
                                 "places on this stream. Listeners there can join from another connection. Listeners "
                                 "on other networks can still join. Turned away: {count}.");
        w.headline = juce::translate("Shared network full");
        break;
    case 3:
        w.body = juce::translate("Too many join tries or wrong codes came from one listener's network, so joins from "
                                 "there are paused, even with the right code. They can try again in a few minutes. "
                                 "Turned away: {count}.");
        w.headline = juce::translate("Too many tries from one network");
        break;
    case 7:
        w.body = juce::translate("Listeners turned away from this stream: {count}.");
        w.headline = juce::translate("Turned away: {count}");
        break;
    default:
        return {};
    }

    const auto fill = [&](const juce::String& text) {
        return text.replace("{count}", juce::String(summary.total)).replace("{limit}", juce::String(summary.limit));
    };
    w.body = fill(w.body);
    w.headline = fill(w.headline);
    return w;
}

} // namespace sonvale::listenerrefused
