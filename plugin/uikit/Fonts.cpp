#include "plugin/uikit/Fonts.h"

#include <FontData.h>

#include "plugin/prefs/UiLanguage.h"
#include "plugin/uirules/TextShape.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H

#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace sonvale::ui {
namespace {

struct Role {
    float size;
    bool monospaced;
    int fixedWeight; // -1: the caller's
    float spacing;   // extra letter spacing in pixels
};

// In TextRole's order.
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

const Role* roleOf(TextRole role)
{
    const auto index = static_cast<int>(role);
    return index >= 0 && index < static_cast<int>(kRoles.size()) ? &kRoles[static_cast<size_t>(index)] : nullptr;
}

// The characters a face maps to glyphs (its Unicode cmap).
std::vector<bool> coverageOf(FT_Face face)
{
    std::vector<bool> bits(0x110000, false);
    FT_UInt glyph = 0;
    for (FT_ULong c = FT_Get_First_Char(face, &glyph); glyph != 0; c = FT_Get_Next_Char(face, c, &glyph))
        if (c < bits.size())
            bits[c] = true;
    return bits;
}

// Capital height in font units: the OS/2 value, else the height of "H".
float capHeightOf(FT_Face face)
{
    if (const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
        os2 != nullptr && os2->version >= 2 && os2->sCapHeight > 0)
        return static_cast<float>(os2->sCapHeight);
    if (FT_Load_Char(face, 'H', FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING) == 0 && face->glyph->metrics.height > 0)
        return static_cast<float>(face->glyph->metrics.height);
    return static_cast<float>(face->units_per_EM) * 0.7f;
}

bool isCjk(juce::juce_wchar c)
{
    return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xA960 && c <= 0xA97F)
        || (c >= 0xAC00 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F)
        || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
}

// Drawn from the CJK collection too: its Cyrillic and Greek, brought to the
// UI face's cap height, are about as wide as before, where DejaVu's would
// run a fifth wider than the layouts were made for.
bool isCyrillicOrGreek(juce::juce_wchar c)
{
    return (c >= 0x0370 && c <= 0x052F) || (c >= 0x1F00 && c <= 0x1FFF);
}

// Characters that are never drawn (joiners, direction marks, variation
// selectors): no face is asked, they take no room.
bool isInvisible(juce::juce_wchar c)
{
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)
        || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || (c >= 0xE0000 && c <= 0xE0FFF);
}

// Outlines into a path through FreeType's own walker, y pointing down.
juce::Path outlineOf(FT_Outline& outline)
{
    juce::Path path;
    FT_Outline_Funcs funcs {};
    funcs.move_to = [](const FT_Vector* to, void* user) {
        auto* p = static_cast<juce::Path*>(user);
        if (!p->isEmpty())
            p->closeSubPath();
        p->startNewSubPath(static_cast<float>(to->x), -static_cast<float>(to->y));
        return 0;
    };
    funcs.line_to = [](const FT_Vector* to, void* user) {
        static_cast<juce::Path*>(user)->lineTo(static_cast<float>(to->x), -static_cast<float>(to->y));
        return 0;
    };
    funcs.conic_to = [](const FT_Vector* c, const FT_Vector* to, void* user) {
        static_cast<juce::Path*>(user)->quadraticTo(static_cast<float>(c->x), -static_cast<float>(c->y),
                                                   static_cast<float>(to->x), -static_cast<float>(to->y));
        return 0;
    };
    funcs.cubic_to = [](const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
        static_cast<juce::Path*>(user)->cubicTo(static_cast<float>(c1->x), -static_cast<float>(c1->y),
                                               static_cast<float>(c2->x), -static_cast<float>(c2->y),
                                               static_cast<float>(to->x), -static_cast<float>(to->y));
        return 0;
    };
    FT_Outline_Decompose(&outline, &funcs, &path);
    if (!path.isEmpty())
        path.closeSubPath();
    return path;
}

// One installed face (a file and its index in a collection), opened on first
// need; glyph outlines in font units, kept once loaded.
class InstalledFace {
public:
    InstalledFace(const char* path, int index)
        : file(path)
        , faceIndex(index)
    {
    }
    ~InstalledFace()
    {
        if (face != nullptr)
            FT_Done_Face(face);
        if (library != nullptr)
            FT_Done_FreeType(library);
    }
    InstalledFace(const InstalledFace&) = delete;
    InstalledFace& operator=(const InstalledFace&) = delete;

    bool has(juce::juce_wchar c)
    {
        open();
        return static_cast<size_t>(c) < coverage.size() && coverage[static_cast<size_t>(c)];
    }
    float capHeight()
    {
        open();
        return cap;
    }
    // Advance and (when asked for) outline in font units; false when the
    // face lacks `c`.
    bool glyph(juce::juce_wchar c, juce::Path* shape, float& advance)
    {
        if (!has(c))
            return false;
        const std::lock_guard<std::mutex> guard(lock);
        auto it = cache.find(c);
        if (it == cache.end()) {
            Glyph g;
            const auto flags = FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING;
            if (FT_Load_Char(face, static_cast<FT_ULong>(c), flags) == 0) {
                g.advance = static_cast<float>(face->glyph->metrics.horiAdvance);
                if (face->glyph->format == FT_GLYPH_FORMAT_OUTLINE)
                    g.shape = outlineOf(face->glyph->outline);
            }
            it = cache.emplace(c, std::move(g)).first;
        }
        if (shape != nullptr)
            *shape = it->second.shape;
        advance = it->second.advance;
        return true;
    }

    const juce::String file;
    const int faceIndex;

private:
    struct Glyph {
        juce::Path shape;
        float advance = 0.0f;
    };

    void open()
    {
        std::call_once(opened, [this] {
            if (FT_Init_FreeType(&library) != 0) {
                library = nullptr;
                return;
            }
            if (FT_New_Face(library, file.toRawUTF8(), faceIndex, &face) != 0) {
                face = nullptr;
                return;
            }
            coverage = coverageOf(face);
            cap = capHeightOf(face);
        });
    }

    std::once_flag opened;
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    std::vector<bool> coverage;
    float cap = 1.0f;
    std::mutex lock;
    std::unordered_map<juce::juce_wchar, Glyph> cache;
};

constexpr int kCjkFaces = 4; // JP, KR, SC, TC: the collection's first four

// The installed faces of the chain, shared by every layered typeface (so
// fonts that outlive UiFaces keep them). Slots: 0 scripts, 1 scripts bold,
// 2 symbols, 3.. CJK regular by region, then CJK bold by region.
class Fallback : public juce::ReferenceCountedObject {
public:
    using Ptr = juce::ReferenceCountedObjectPtr<Fallback>;
    static constexpr int kSlots = 3 + 2 * kCjkFaces;

    // The live instance, or a new one: freed with its last typeface, so
    // nothing of it is left for static destruction at module unload.
    static Ptr shared()
    {
        const std::lock_guard<std::mutex> guard(lock());
        // One whose last reference is going (its destructor waits for the
        // lock) is not handed out again.
        if (current() == nullptr || current()->getReferenceCount() == 0)
            current() = new Fallback();
        return current();
    }

    ~Fallback() override
    {
        const std::lock_guard<std::mutex> guard(lock());
        if (current() == this)
            current() = nullptr;
    }

    InstalledFace& slot(int i) { return *faces[static_cast<size_t>(i)]; }

    // The slot that draws `c` in a weight for a CJK region, or -1.
    int choose(juce::juce_wchar c, bool bold, int region)
    {
        if (isInvisible(c))
            return -1;
        const int cjk = 3 + (bold ? kCjkFaces : 0) + region;
        if ((isCjk(c) || isCyrillicOrGreek(c)) && slot(cjk).has(c))
            return cjk;
        for (const int s : { bold ? 1 : 0, 2, cjk })
            if (slot(s).has(c))
                return s;
        return -1;
    }

private:
    Fallback()
    {
        faces.push_back(std::make_unique<InstalledFace>(detail::kScriptsFile, 0));
        faces.push_back(std::make_unique<InstalledFace>(detail::kScriptsBoldFile, 0));
        faces.push_back(std::make_unique<InstalledFace>(detail::kSymbolsFile, 0));
        for (const auto* file : { detail::kCjkFile, detail::kCjkBoldFile })
            for (int i = 0; i < kCjkFaces; ++i)
                faces.push_back(std::make_unique<InstalledFace>(file, i));
    }

    static std::mutex& lock()
    {
        static std::mutex m;
        return m;
    }
    static Fallback*& current()
    {
        static Fallback* live = nullptr;
        return live;
    }

    std::vector<std::unique_ptr<InstalledFace>> faces;
};

// Glyph numbers: the character in the low 21 bits, the face above them (0
// the embedded face, s + 1 fallback slot s), so the renderer's glyph cache
// keeps a Han character's Japanese and Chinese forms apart.
constexpr int kCharBits = 21;
constexpr int glyphNumber(juce::juce_wchar c, int slot) { return static_cast<int>(c) | ((slot + 1) << kCharBits); }

int currentCjkRegion() { return detail::cjkFaceIndex(uilanguage::installedTag()); }

// An embedded face that draws what it has and takes every other character
// from the first face of the chain that has it.
class LayeredTypeface : public juce::Typeface {
public:
    LayeredTypeface(const char* data, int size, bool boldFallback)
        : juce::Typeface({}, {})
        , own(juce::Typeface::createSystemTypefaceFor(data, static_cast<size_t>(size)))
        , fallback(Fallback::shared())
        , bold(boldFallback)
    {
        name = own->getName();
        style = own->getStyle();
        FT_Library library = nullptr;
        if (FT_Init_FreeType(&library) == 0) {
            FT_Face face = nullptr;
            if (FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(data), size, 0, &face) == 0) {
                coverage = coverageOf(face);
                // JUCE's FreeType typeface measures in units of ascent + descent.
                ownCap = capHeightOf(face) / static_cast<float>(face->ascender - face->descender);
                FT_Done_Face(face);
            }
            FT_Done_FreeType(library);
        }
    }

    bool covers(juce::juce_wchar c) const
    {
        return static_cast<size_t>(c) < coverage.size() && coverage[static_cast<size_t>(c)];
    }

    // The fallback slot for `c` (-1 none), when the own face lacks it.
    int slotFor(juce::juce_wchar c) const { return fallback->choose(c, bold, currentCjkRegion()); }

    // Font units of a fallback face to this face's height units: capitals
    // as tall as the own face's.
    float scaleOf(int slot) const { return ownCap / fallback->slot(slot).capHeight(); }

    detail::FaceChoice choice(juce::juce_wchar c) const
    {
        if (covers(c))
            return {};
        const int s = slotFor(c);
        if (s < 0)
            return { {}, -1, 0.0f };
        return { fallback->slot(s).file, fallback->slot(s).faceIndex, scaleOf(s) };
    }

    float getAscent() const override { return own->getAscent(); }
    float getDescent() const override { return own->getDescent(); }
    float getHeightToPointsFactor() const override { return own->getHeightToPointsFactor(); }

    float getStringWidth(const juce::String& text) override
    {
        juce::Array<int> glyphs;
        juce::Array<float> offsets;
        getGlyphPositions(text, glyphs, offsets);
        return offsets.getLast();
    }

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
                const auto c = p.getAndAdvance();
                const int s = slotFor(c);
                float width = 0.0f;
                if (s >= 0 && fallback->slot(s).glyph(c, nullptr, width))
                    width *= scaleOf(s);
                glyphs.add(s >= 0 ? glyphNumber(c, s) : static_cast<int>(c));
                x += width;
                offsets.add(x);
                continue;
            }
            juce::Array<int> g;
            juce::Array<float> o;
            own->getGlyphPositions(juce::String(start, p), g, o);
            for (int i = 0; i < g.size(); ++i) {
                glyphs.add(g[i]);
                offsets.add(x + o[i + 1]);
            }
            x += o.getLast();
        }
    }

    bool getOutlineForGlyph(int glyph, juce::Path& path) override
    {
        const int s = (glyph >> kCharBits) - 1;
        const auto c = static_cast<juce::juce_wchar>(glyph & ((1 << kCharBits) - 1));
        if (s < 0)
            return covers(c) && own->getOutlineForGlyph(glyph, path);
        if (s >= Fallback::kSlots)
            return false;
        float advance = 0.0f;
        juce::Path shape;
        if (!fallback->slot(s).glyph(c, &shape, advance))
            return false;
        const float k = scaleOf(s);
        shape.applyTransform(juce::AffineTransform::scale(k));
        path = std::move(shape);
        return true;
    }

    juce::EdgeTable* getEdgeTableForGlyph(int glyph, const juce::AffineTransform& t, float height) override
    {
        if ((glyph >> kCharBits) == 0)
            return covers(static_cast<juce::juce_wchar>(glyph)) ? own->getEdgeTableForGlyph(glyph, t, height) : nullptr;
        // Outlines come at unit height; the base class scales and fills them.
        return juce::Typeface::getEdgeTableForGlyph(glyph, t, height);
    }

private:
    juce::Typeface::Ptr own;
    std::vector<bool> coverage;
    float ownCap = 0.55f;
    Fallback::Ptr fallback;
    bool bold;
};

juce::Typeface::Ptr embedded(const char* data, int size, bool boldFallback)
{
    return new LayeredTypeface(data, size, boldFallback);
}

juce::Font at(juce::Typeface::Ptr face, float px)
{
    return juce::Font(face).withHeight(px);
}

} // namespace

namespace detail {

UiFaces::UiFaces()
    : regular(embedded(FontData::OutfitRegular_ttf, FontData::OutfitRegular_ttfSize, false))
    , semiBold(embedded(FontData::OutfitSemiBold_ttf, FontData::OutfitSemiBold_ttfSize, true))
    , bold(embedded(FontData::OutfitBold_ttf, FontData::OutfitBold_ttfSize, true))
    , monoRegular(embedded(FontData::JetBrainsMonoRegular_ttf, FontData::JetBrainsMonoRegular_ttfSize, false))
    , monoSemiBold(embedded(FontData::JetBrainsMonoSemiBold_ttf, FontData::JetBrainsMonoSemiBold_ttfSize, true))
{
}

int cjkFaceIndex(const juce::String& languageTag)
{
    // Asked per fallback character: no allocation.
    const auto& tag = languageTag;
    if (tag.startsWithIgnoreCase("ko"))
        return 1;
    if (tag.startsWithIgnoreCase("zh")) {
        const bool traditional = tag.containsIgnoreCase("hant") || tag.endsWithIgnoreCase("tw")
            || tag.endsWithIgnoreCase("hk") || tag.endsWithIgnoreCase("mo");
        return traditional ? 3 : 2;
    }
    return 0;
}

bool hasGlyph(const juce::Font& font, juce::juce_wchar c)
{
    auto* layered = dynamic_cast<LayeredTypeface*>(font.getTypefacePtr().get());
    if (layered == nullptr)
        return false;
    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    layered->getGlyphPositions(juce::String::charToString(c), glyphs, offsets);
    juce::Path outline;
    return glyphs.size() == 1 && layered->getOutlineForGlyph(glyphs[0], outline) && !outline.isEmpty();
}

FaceChoice faceFor(const juce::Font& font, juce::juce_wchar c)
{
    auto* layered = dynamic_cast<LayeredTypeface*>(font.getTypefacePtr().get());
    return layered != nullptr ? layered->choice(c) : FaceChoice { {}, -1, 0.0f };
}

} // namespace detail

juce::Typeface::Ptr outfit(Weight weight)
{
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

float typeSize(TextRole type)
{
    const auto* role = roleOf(type);
    return role != nullptr ? role->size : 13.0f;
}

juce::Font uiFont(float px, Weight weight) { return at(outfit(weight), px); }

juce::Font monoFont(float px, Weight weight) { return at(mono(weight), px); }

juce::Font monoFont(TextRole type, Weight weight) { return monoFont(typeSize(type), weight); }

juce::Font font(TextRole type, Weight weight)
{
    const auto* role = roleOf(type);
    if (role == nullptr)
        return uiFont(13.0f, weight);
    const auto w = role->fixedWeight >= 0 ? static_cast<Weight>(role->fixedWeight) : weight;
    auto base = role->monospaced ? monoFont(role->size, w) : uiFont(role->size, w);
    if (role->spacing > 0)
        base = base.withExtraKerningFactor(role->spacing / base.getHeight());
    return base;
}

juce::String shapedLine(const juce::String& logical)
{
    std::u32string text;
    text.reserve(static_cast<size_t>(logical.length()));
    for (auto p = logical.getCharPointer(); !p.isEmpty();)
        text.push_back(static_cast<char32_t>(p.getAndAdvance()));
    if (!uirules::needsShaping(text))
        return logical;
    const auto shaped = uirules::shapeLine(text);
    using Char = juce::CharPointer_UTF32::CharType;
    return juce::String(juce::CharPointer_UTF32(reinterpret_cast<const Char*>(shaped.data())), shaped.size());
}

float textWidth(const juce::Font& font, const juce::String& text)
{
    return font.getStringWidthFloat(shapedLine(text));
}

} // namespace sonvale::ui
