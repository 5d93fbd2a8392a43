/*
 * Words a refusal in two steps: the rule picks a message with its numbers, then the switch picks a
 * translated body and headline for it. A last pass shared by the messages puts the numbers in.
 */
#include "plugin/uitext/RefusedWords.h"

#include "plugin/uirules/RefusedListeners.h"

namespace sonvale::listenerrefused {

Words wordsFor(const Summary& summary, long long ageMs)
{
    using uirules::RefusedMessage;
    const auto chosen = uirules::refusedWords(summary, ageMs);
    Words w;
    switch (chosen.message) {
    case RefusedMessage::None:
        // Leaves before the filling, with both texts empty, which tells the caller that there is
        // nothing to show.
        return {};
    case RefusedMessage::StreamFullAtLimit:
        w.body = juce::translate("Listeners can't join right now: this stream is full ({limit} listeners). New "
                                 "listeners can join when someone leaves. Turned away: {count}.");
        w.headline = juce::translate("Stream full ({limit} listeners)");
        break;
    case RefusedMessage::StreamFull:
        w.body = juce::translate("Listeners can't join right now: this stream is full. New listeners can join "
                                 "when someone leaves. Turned away: {count}.");
        w.headline = juce::translate("Stream full");
        break;
    case RefusedMessage::SharedNetworkFull:
        w.body = juce::translate("One shared network (such as a school, office or mobile carrier) has used all its "
                                 "places on this stream. Listeners there can join from another connection. Listeners "
                                 "on other networks can still join. Turned away: {count}.");
        w.headline = juce::translate("Shared network full");
        break;
    case RefusedMessage::TooManyTries:
        w.body = juce::translate("Too many join tries or wrong codes came from one listener's network, so joins from "
                                 "there are paused, even with the right code. They can try again in a few minutes. "
                                 "Turned away: {count}.");
        w.headline = juce::translate("Too many tries from one network");
        break;
    case RefusedMessage::TurnedAway:
        w.body = juce::translate("Listeners turned away from this stream: {count}.");
        w.headline = juce::translate("Turned away: {count}");
        break;
    }

    // Runs after translation because the lookup needs the constant sentence, placeholders
    // included; a sentence with the number already in it would find no translation. A text without
    // "{limit}" passes through that replace unchanged, so the messages can share this step. With
    // limit 10, "Stream full ({limit} listeners)" becomes "Stream full (10 listeners)".
    const auto fill = [&](const juce::String& text) {
        return text.replace("{count}", juce::String(chosen.count)).replace("{limit}", juce::String(chosen.limit));
    };
    w.body = fill(w.body);
    w.headline = fill(w.headline);
    return w;
}

} // namespace sonvale::listenerrefused
