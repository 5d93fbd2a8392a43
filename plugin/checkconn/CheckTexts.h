#pragma once
// How the connection check's rules reach the UI language without the
// framework: the caller injects the translation (the plug-in passes
// juce::translate; tests pass a recording one), and the rules fill their
// placeholders after translating. An empty Translator gives the English
// texts. The copied report never goes through it.
// Thread: any; the injected function must be callable from the caller's thread.
#include <functional>
#include <string>
#include <string_view>

namespace sonvale::checkconn {

class Translator {
public:
    using Function = std::function<std::string(const std::string& english)>;

    Translator() = default;
    explicit Translator(Function function) : fn(std::move(function)) {}

    // The UI language's text for an English one; the English text itself
    // when no function is set or it returns an empty text.
    std::string translate(const std::string& english) const;

private:
    Function fn;
};

// The host's name when none is known; English in the copied report.
inline constexpr std::string_view kGenericDaw = "your DAW";

// The host's name as a translated text shows it: the generic name translated.
std::string shownDaw(const std::string& dawName, const Translator& tr);

// Every occurrence of `from` replaced by `to`, left to right; replaced text
// is not searched again.
std::string replaceAll(std::string text, std::string_view from, std::string_view to);

} // namespace sonvale::checkconn
