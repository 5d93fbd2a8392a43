#pragma once
// The connection check's rules in the UI language: a Translator that passes
// each English text through juce::translate (the installed mappings of
// sonvale::uilanguage), for the components that show the check's results.
// The copied report never goes through it.
// Thread: any (JUCE's mappings are read under their own lock).
#include "plugin/checkconn/CheckTexts.h"

namespace sonvale::checkconn {

Translator uiTranslator();

} // namespace sonvale::checkconn
