#pragma once
// The fifteen colours every component draws with (opaque ARGB).
#include <juce_graphics/juce_graphics.h>

namespace Pal {

inline const juce::Colour Void { 0xFF09090B };      // window background, sheet backdrop
inline const juce::Colour Surface { 0xFF131316 };   // fields, combo boxes, menus
inline const juce::Colour Elevated { 0xFF1B1B1F };  // tooltip, highlighted row, pills
inline const juce::Colour Cream { 0xFFE7E5DF };     // primary text and button
inline const juce::Colour Smoke { 0xFF9C9CA4 };     // secondary text, neutral dot
inline const juce::Colour Ash { 0xFF84848C };       // tertiary text, focus outline
inline const juce::Colour Coal { 0xFF6E6E76 };      // muted text
inline const juce::Colour Soot { 0xFF1F1F23 };      // field outlines, row hairlines
inline const juce::Colour Pipe { 0xFF56565E };      // separators in a status line
inline const juce::Colour Line { 0xFF2A2A30 };      // hairlines, neutral outlines
inline const juce::Colour Well { 0xFF0F0F12 };      // recessed areas
inline const juce::Colour Alive { 0xFF34D399 };     // live green
inline const juce::Colour AliveText { 0xFF064E3B }; // text on Alive
inline const juce::Colour Warn { 0xFFFBBF24 };      // warning amber
inline const juce::Colour Heat { 0xFFF87171 };      // error red

} // namespace Pal
