/*
 * Turns a text role or a pixel size into a font built on the embedded faces. font() looks the role
 * up in kRoles, settles the weight, and goes through uiFont or monoFont to outfit or mono, which
 * take a typeface from the shared UiFaces. Each of those is a LayeredTypeface that chooses, per
 * character, between its own face and the one shared Fallback. Both choices rest on a coverage
 * table read from the font data with FreeType.
 */
#include "plugin/ui/Fonts.h"

#include <FontData.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <array>
#include <mutex>
#include <vector>

namespace sonvale::ui {
namespace {

struct Role {
    float size;
    bool monospaced;
    int fixedWeight; // -1: the caller's
    float spacing;   // extra letter spacing in pixels
};

// Indexed by Type, so a row's position is its role number: role 7 is the 10 px monospaced row.
// Inserting a row shifts the roles after it.
constexpr std::array<Role, 13> kRoles { {
    { 11, false, SemiBold, 0.88f },
    { 12, false, -1, 0 },
    { 13, false, -1, 0 },
    { 14, false, -1, 0 },
    { 15, false, -1, 0 },
    { 20, false, SemiBold, 0 },
    { 46, true, Bold, 4 }, // no bold monospaced face: mono() gives SemiBold
    { 10, true, -1, 0 },
    { 9, true, -1, 0 },
    { 9, false, SemiBold, 1 },
    { 24, false, SemiBold, 0 },
    { 44, true, SemiBold, 2 },
    { 18, true, SemiBold, 0 },
} };

// Null for a number outside 0 to 12; typeSize and font then use 13 px.
const Role* roleOf(Type type)
{
    return type >= 0 && type < static_cast<int>(kRoles.size()) ? &kRoles[static_cast<size_t>(type)] : nullptr;
}

// The characters a font file maps to glyphs (its Unicode cmap).
std::vector<bool> coverageOf(const void* data, size_t size)
{
    // One flag per code point from 0 to 0x10FFFF. If FreeType cannot start or open the data, all
    // stay false and the face counts as having no characters.
    std::vector<bool> bits(0x110000, false);
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0)
        return bits;
    FT_Face face = nullptr;
    // FreeType reads from the caller's buffer without copying it, so the buffer must last until
    // FT_Done_Face. Index 0 picks the first face of a collection.
    if (FT_New_Memory_Face(library, static_cast<const FT_Byte*>(data), static_cast<FT_Long>(size), 0, &face) == 0) {
        FT_UInt glyph = 0;
        // The end of the character map is signalled by glyph becoming 0, not by the returned
        // character code.
        for (FT_ULong c = FT_Get_First_Char(face, &glyph); glyph != 0; c = FT_Get_Next_Char(face, c, &glyph))
            if (c < bits.size())
                bits[c] = true;
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    return bits;
}

// The installed fallback face, read on first need and shared by every
// layered typeface (so fonts that outlive UiFaces keep it).
class Fallback : public juce::ReferenceCountedObject {
public:
    using Ptr = juce::ReferenceCountedObjectPtr<Fallback>;

    // The live instance, or a new one: freed with its last typeface, so
    // nothing of it is left for static destruction at module unload.
    static Ptr shared()
    {
        const std::lock_guard<std::mutex> guard(lock());
        // One whose last reference is going (its destructor waits for the
        // lock) is not handed out again.
        if (current() == nullptr || current()->getReferenceCount() == 0)
            current() = new Fallback();
        // The returned Ptr takes its reference before the guard is released, so another caller
        // cannot see a new instance with a count of 0 and replace it.
        return current();
    }

    ~Fallback() override
    {
        const std::lock_guard<std::mutex> guard(lock());
        // While this destructor waited for the lock, shared() may have registered a newer
        // instance, which must stay registered.
        if (current() == this)
            current() = nullptr;
    }

    // Null when the file is missing.
    juce::Typeface::Ptr face(juce::juce_wchar c)
    {
        // Runs at the first character an embedded face lacks, so the large file is not read before
        // then. If it is missing, typeface stays null and this instance does not try again.
        std::call_once(loaded, [this] {
            juce::MemoryBlock data;
            if (juce::File(detail::kFallbackFile).loadFileAsData(data) && data.getSize() > 0) {
                coverage = coverageOf(data.getData(), data.getSize());
                typeface = juce::Typeface::createSystemTypefaceFor(data.getData(), data.getSize());
            }
        });
        return typeface != nullptr && static_cast<size_t>(c) < coverage.size() && coverage[static_cast<size_t>(c)]
            ? typeface
            : nullptr;
    }

private:
    static std::mutex& lock()
    {
        static std::mutex m;
        return m;
    }
    // A plain pointer that holds no reference; counting it would keep the instance alive for good.
    static Fallback*& current()
    {
        static Fallback* live = nullptr;
        return live;
    }

    std::once_flag loaded;
    std::vector<bool> coverage;
    juce::Typeface::Ptr typeface;
};

// An embedded face that draws what it has and takes every other character
// from the fallback face. Glyph numbers are characters, as in JUCE's own
// FreeType typefaces, so either face answers for a glyph number.
class LayeredTypeface : public juce::Typeface {
public:
    LayeredTypeface(const char* data, int size)
        : juce::Typeface({}, {})
        , own(juce::Typeface::createSystemTypefaceFor(data, static_cast<size_t>(size)))
        , coverage(coverageOf(data, static_cast<size_t>(size)))
        , fallback(Fallback::shared())
    {
        // The base class had to be built with empty names, because own does not exist until after
        // it.
        name = own->getName();
        style = own->getStyle();
    }

    bool covers(juce::juce_wchar c) const
    {
        return static_cast<size_t>(c) < coverage.size() && coverage[static_cast<size_t>(c)];
    }
    // The face that draws `c`; null when none has it.
    juce::Typeface::Ptr faceFor(juce::juce_wchar c) const { return covers(c) ? own : fallback->face(c); }

    // Vertical metrics come from the own face alone, so a fallback character does not change the
    // line height.
    float getAscent() const override { return own->getAscent(); }
    float getDescent() const override { return own->getDescent(); }
    float getHeightToPointsFactor() const override { return own->getHeightToPointsFactor(); }

    float getStringWidth(const juce::String& text) override
    {
        juce::Array<int> glyphs;
        juce::Array<float> offsets;
        getGlyphPositions(text, glyphs, offsets);
        // The last offset is the right edge of the text. The leading 0 that getGlyphPositions adds
        // makes this 0 for an empty string.
        return offsets.getLast();
    }

    // Gives one more offset than glyphs: offset i is the left edge of glyph i and the last is the
    // total width. Two own characters 6 and 7 wide, then a fallback character 10 wide, give 0, 6,
    // 13, 23.
    void getGlyphPositions(const juce::String& text, juce::Array<int>& glyphs, juce::Array<float>& offsets) override
    {
        offsets.add(0.0f);
        float x = 0.0f;
        auto p = text.getCharPointer();
        while (!p.isEmpty()) {
            // A run the own face has keeps its kerning; others go one by one.
            auto start = p;
            int n = 0;
            while (!p.isEmpty() && covers(*p))
                ++p, ++n;
            if (n == 0) {
                // Handles one character the own face lacks. If the fallback lacks it too, it still
                // gets a glyph number but no width, which keeps both arrays in step.
                const auto c = p.getAndAdvance();
                float width = 0.0f;
                if (auto face = fallback->face(c)) {
                    juce::Array<int> g;
                    juce::Array<float> o;
                    face->getGlyphPositions(juce::String::charToString(c), g, o);
                    width = o.size() > 1 ? o[1] : 0.0f;
                }
                glyphs.add(static_cast<int>(c));
                x += width;
                offsets.add(x);
                continue;
            }
            juce::Array<int> g;
            juce::Array<float> o;
            own->getGlyphPositions(juce::String(start, p), g, o);
            for (int i = 0; i < g.size(); ++i) {
                glyphs.add(g[i]);
                // The run's offsets start at its own 0, already present as the previous right
                // edge, so i + 1 skips it and x moves the rest into place.
                offsets.add(x + o[i + 1]);
            }
            x += o.getLast();
        }
    }

    bool getOutlineForGlyph(int glyph, juce::Path& path) override
    {
        auto face = faceFor(static_cast<juce::juce_wchar>(glyph));
        return face != nullptr && face->getOutlineForGlyph(glyph, path);
    }

    juce::EdgeTable* getEdgeTableForGlyph(int glyph, const juce::AffineTransform& t, float height) override
    {
        auto face = faceFor(static_cast<juce::juce_wchar>(glyph));
        return face != nullptr ? face->getEdgeTableForGlyph(glyph, t, height) : nullptr;
    }

private:
    juce::Typeface::Ptr own;
    std::vector<bool> coverage;
    Fallback::Ptr fallback;
};

juce::Typeface::Ptr embedded(const char* data, int size) { return new LayeredTypeface(data, size); }

juce::Font at(juce::Typeface::Ptr face, float px)
{
    return juce::Font(face).withHeight(px);
}

} // namespace

namespace detail {

UiFaces::UiFaces()
    : regular(embedded(FontData::OutfitRegular_ttf, FontData::OutfitRegular_ttfSize))
    , semiBold(embedded(FontData::OutfitSemiBold_ttf, FontData::OutfitSemiBold_ttfSize))
    , bold(embedded(FontData::OutfitBold_ttf, FontData::OutfitBold_ttfSize))
    , monoRegular(embedded(FontData::JetBrainsMonoRegular_ttf, FontData::JetBrainsMonoRegular_ttfSize))
    , monoSemiBold(embedded(FontData::JetBrainsMonoSemiBold_ttf, FontData::JetBrainsMonoSemiBold_ttfSize))
{
}

bool hasGlyph(const juce::Font& font, juce::juce_wchar c)
{
    auto* layered = dynamic_cast<LayeredTypeface*>(font.getTypefacePtr().get());
    if (layered == nullptr)
        return false;
    auto face = layered->faceFor(c);
    juce::Path outline;
    // A character that is covered but has an empty outline, such as a space, also gives false.
    return face != nullptr && face->getOutlineForGlyph(static_cast<int>(c), outline) && !outline.isEmpty();
}

} // namespace detail

juce::Typeface::Ptr outfit(Weight weight)
{
    // The five faces last only while some SharedResourcePointer to them exists. If this is the
    // only one, they are built for this call and dropped at its end; the returned typeface
    // survives through its own reference count.
    juce::SharedResourcePointer<detail::UiFaces> faces;
    if (weight == SemiBold)
        return faces->semiBold;
    return weight == Bold ? faces->bold : faces->regular;
}

juce::Typeface::Ptr mono(Weight weight)
{
    juce::SharedResourcePointer<detail::UiFaces> faces;
    return weight == Regular ? faces->monoRegular : faces->monoSemiBold;
}

float typeSize(Type type)
{
    const auto* role = roleOf(type);
    return role != nullptr ? role->size : 13.0f;
}

juce::Font uiFont(float px, Weight weight) { return at(outfit(weight), px); }

juce::Font monoFont(float px, Weight weight) { return at(mono(weight), px); }

juce::Font monoFont(Type type, Weight weight) { return monoFont(typeSize(type), weight); }

juce::Font font(Type type, Weight weight)
{
    const auto* role = roleOf(type);
    if (role == nullptr)
        return uiFont(13.0f, weight);
    // A role's fixed weight overrides the caller's; -1 lets the caller's through.
    const auto w = role->fixedWeight >= 0 ? static_cast<Weight>(role->fixedWeight) : weight;
    auto base = role->monospaced ? monoFont(role->size, w) : uiFont(role->size, w);
    if (role->spacing > 0)
        base = base.withExtraKerningFactor(role->spacing / base.getHeight());
    return base;
}

float textWidth(const juce::Font& font, const juce::String& text)
{
    return font.getStringWidthFloat(text);
}

} // namespace sonvale::ui
