#include "plugin/uikit/Fonts.h"

#include <FontData.h>

#include "plugin/prefs/UiLanguage.h"
#include "plugin/uirules/TextShape.h"

#include <fontconfig/fontconfig.h>
#include <hb.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <array>
#include <string>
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

// Drawn from the UI language's CJK face too when it has them: its Cyrillic
// and Greek, brought to the UI face's cap height, are about as wide as the
// layouts were made for, where other faces' run wider.
bool isCyrillicOrGreek(juce::juce_wchar c)
{
    return (c >= 0x0370 && c <= 0x052F) || (c >= 0x1F00 && c <= 0x1FFF);
}

// Characters that are never drawn on their own (joiners, direction marks,
// variation selectors): no face is asked, alone they take no room.
bool isInvisible(juce::juce_wchar c)
{
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)
        || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || (c >= 0xE0000 && c <= 0xE0FFF) || c == 0x034F
        || c == 0x061C || c == 0x180E || (c >= 0x180B && c <= 0x180D);
}

// Marks and joiners stay with the character before them in one shaped run.
bool attaches(juce::juce_wchar c)
{
    if (isInvisible(c))
        return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK;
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
// need: HarfBuzz shapes with it, FreeType gives its outlines in font units,
// kept once loaded.
class InstalledFace {
public:
    InstalledFace(juce::String path, int index)
        : file(std::move(path))
        , faceIndex(index)
    {
    }
    ~InstalledFace()
    {
        if (shaper != nullptr)
            hb_font_destroy(shaper);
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
        hb_codepoint_t glyph = 0;
        return shaper != nullptr && hb_font_get_nominal_glyph(shaper, static_cast<hb_codepoint_t>(c), &glyph) && glyph != 0;
    }
    float capHeight()
    {
        open();
        return cap;
    }
    hb_font_t* font()
    {
        open();
        return shaper;
    }
    juce::String family()
    {
        open();
        return face != nullptr ? juce::String(face->family_name) : juce::String();
    }
    juce::String style()
    {
        open();
        return face != nullptr ? juce::String(face->style_name) : juce::String();
    }
    // A glyph's outline in font units, y down.
    juce::Path outline(unsigned glyph)
    {
        open();
        const std::lock_guard<std::mutex> guard(lock);
        auto it = outlines.find(glyph);
        if (it == outlines.end()) {
            juce::Path shape;
            const auto flags = FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING;
            if (face != nullptr && FT_Load_Glyph(face, glyph, flags) == 0 && face->glyph->format == FT_GLYPH_FORMAT_OUTLINE)
                shape = outlineOf(face->glyph->outline);
            it = outlines.emplace(glyph, std::move(shape)).first;
        }
        return it->second;
    }

    const juce::String file;
    const int faceIndex;

private:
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
            cap = capHeightOf(face);
            hb_blob_t* blob = hb_blob_create_from_file_or_fail(file.toRawUTF8());
            if (blob == nullptr)
                return;
            hb_face_t* hbFace = hb_face_create(blob, static_cast<unsigned>(faceIndex));
            hb_blob_destroy(blob);
            shaper = hb_font_create(hbFace); // in font units: its scale is the em
            hb_face_destroy(hbFace);
        });
    }

    std::once_flag opened;
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    hb_font_t* shaper = nullptr;
    float cap = 1.0f;
    std::mutex lock;
    std::unordered_map<unsigned, juce::Path> outlines;
};

// The fontconfig language for a CJK region: Japanese, Korean, Simplified and
// Traditional Chinese.
const char* regionLanguage(int region)
{
    static constexpr std::array<const char*, 4> kLanguages { "ja", "ko", "zh-cn", "zh-tw" };
    return kLanguages[static_cast<size_t>(std::clamp(region, 0, 3))];
}

// One shaped cluster: glyphs of one face at their offsets (font units).
struct Part {
    int slot;
    unsigned glyph;
    float x, y;
};

// The installed faces fontconfig names for the characters the embedded
// faces lack, and the shaped clusters drawn from them; shared by every
// layered typeface (so fonts that outlive UiFaces keep them).
class Fallback : public juce::ReferenceCountedObject {
public:
    using Ptr = juce::ReferenceCountedObjectPtr<Fallback>;
    // More clusters than any UI shows: past it a cluster is drawn as the box.
    static constexpr size_t kMaxClusters = 1 << 20;

    // The live instance, or a new one: freed with its last typeface, so
    // nothing of it is left for static destruction at module unload.
    static Ptr shared()
    {
        const std::lock_guard<std::mutex> guard(instanceLock());
        // One whose last reference is going (its destructor waits for the
        // lock) is not handed out again.
        if (current() == nullptr || current()->getReferenceCount() == 0)
            current() = new Fallback();
        return current();
    }

    ~Fallback() override
    {
        {
            const std::lock_guard<std::mutex> guard(instanceLock());
            if (current() == this)
                current() = nullptr;
        }
        if (config != nullptr)
            FcConfigDestroy(config);
    }

    InstalledFace& slot(int i)
    {
        const std::lock_guard<std::mutex> guard(lock);
        return *faces[static_cast<size_t>(i)];
    }

    // The slot that draws `c` in a weight (0 regular, 1 semi-bold, 2 bold)
    // for a CJK region, or -1.
    int choose(juce::juce_wchar c, int weight, int region)
    {
        if (isInvisible(c) || c >= 0x110000)
            return -1;
        const std::lock_guard<std::mutex> guard(lock);
        const auto key = static_cast<uint64_t>(c) | (static_cast<uint64_t>(weight) << 21)
            | (static_cast<uint64_t>(region) << 23);
        if (const auto it = chosen.find(key); it != chosen.end())
            return it->second;
        // A script's first character names its face for the rest it holds:
        // one fontconfig query per script, not per character.
        UErrorCode status = U_ZERO_ERROR;
        const auto script = uscript_getScript(static_cast<UChar32>(c), &status);
        const bool ownScript = U_SUCCESS(status) && script > USCRIPT_INHERITED && script != USCRIPT_UNKNOWN;
        const auto scriptKey = static_cast<uint64_t>(script) | (static_cast<uint64_t>(weight) << 21)
            | (static_cast<uint64_t>(region) << 23) | (uint64_t { 1 } << 30);
        int s = -1;
        if (const auto it = chosen.find(scriptKey); ownScript && it != chosen.end() && it->second >= 0
            && faces[static_cast<size_t>(it->second)]->has(c))
            s = it->second;
        else
            s = ask(c, weight, region);
        if (chosen.size() > 200000)
            chosen.clear();
        if (ownScript && s >= 0)
            chosen.try_emplace(scriptKey, s);
        chosen[key] = s;
        return s;
    }

    // The number of a shaped cluster, the same for the same glyphs; -1 once
    // the table is full.
    int cluster(const std::vector<Part>& parts)
    {
        std::string key(reinterpret_cast<const char*>(parts.data()), parts.size() * sizeof(Part));
        const std::lock_guard<std::mutex> guard(lock);
        if (const auto it = clusterNumbers.find(key); it != clusterNumbers.end())
            return it->second;
        if (clusters.size() >= kMaxClusters)
            return -1;
        clusters.push_back(parts);
        const int id = static_cast<int>(clusters.size() - 1);
        clusterNumbers.emplace(std::move(key), id);
        return id;
    }
    std::vector<Part> clusterParts(int id)
    {
        const std::lock_guard<std::mutex> guard(lock);
        return id >= 0 && static_cast<size_t>(id) < clusters.size() ? clusters[static_cast<size_t>(id)] : std::vector<Part> {};
    }

private:
    Fallback() = default;

    // fontconfig's best faces for `c` in order; the first that holds it
    // (for CJK, Cyrillic and Greek, the first of the region's language).
    int ask(juce::juce_wchar c, int weight, int region)
    {
        if (config == nullptr && !configTried) {
            configTried = true;
            config = FcInitLoadConfigAndFonts(); // FONTCONFIG_FILE is honoured
        }
        if (config == nullptr)
            return -1;
        const char* language = regionLanguage(region);
        FcPattern* pattern = FcPatternCreate();
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
        static constexpr std::array<int, 3> kWeights { FC_WEIGHT_REGULAR, FC_WEIGHT_SEMIBOLD, FC_WEIGHT_BOLD };
        FcPatternAddInteger(pattern, FC_WEIGHT, kWeights[static_cast<size_t>(std::clamp(weight, 0, 2))]);
        FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>(language));
        FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
        FcCharSet* wanted = FcCharSetCreate();
        FcCharSetAddChar(wanted, static_cast<FcChar32>(c));
        FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
        FcCharSetDestroy(wanted);
        FcConfigSubstitute(config, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        FcFontSet* sorted = FcFontSort(config, pattern, FcFalse, nullptr, &result);
        FcPatternDestroy(pattern);
        if (sorted == nullptr)
            return -1;
        int found = -1;
        const bool byLanguage = isCjk(c) || isCyrillicOrGreek(c);
        for (const bool languageFirst : { true, false }) {
            if (languageFirst && !byLanguage)
                continue;
            for (int i = 0; i < sorted->nfont && found < 0; ++i) {
                FcPattern* candidate = sorted->fonts[i];
                FcCharSet* holds = nullptr;
                if (FcPatternGetCharSet(candidate, FC_CHARSET, 0, &holds) != FcResultMatch
                    || !FcCharSetHasChar(holds, static_cast<FcChar32>(c)))
                    continue;
                FcBool flag = FcFalse;
                // Outlines only: a colour or bitmap face draws nothing here.
                if ((FcPatternGetBool(candidate, FC_OUTLINE, 0, &flag) == FcResultMatch && !flag)
                    || (FcPatternGetBool(candidate, FC_COLOR, 0, &flag) == FcResultMatch && flag))
                    continue;
                FcLangSet* languages = nullptr;
                if (languageFirst
                    && (FcPatternGetLangSet(candidate, FC_LANG, 0, &languages) != FcResultMatch
                        || FcLangSetHasLang(languages, reinterpret_cast<const FcChar8*>(language)) != FcLangEqual))
                    continue;
                FcChar8* path = nullptr;
                int index = 0;
                if (FcPatternGetString(candidate, FC_FILE, 0, &path) != FcResultMatch)
                    continue;
                FcPatternGetInteger(candidate, FC_INDEX, 0, &index);
                const int s = slotOf(juce::String::fromUTF8(reinterpret_cast<const char*>(path)), index & 0xFFFF);
                if (faces[static_cast<size_t>(s)]->has(c))
                    found = s;
            }
            if (found >= 0)
                break;
        }
        FcFontSetDestroy(sorted);
        return found;
    }

    int slotOf(const juce::String& file, int index)
    {
        for (size_t i = 0; i < faces.size(); ++i)
            if (faces[i]->file == file && faces[i]->faceIndex == index)
                return static_cast<int>(i);
        faces.push_back(std::make_unique<InstalledFace>(file, index));
        return static_cast<int>(faces.size() - 1);
    }

    static std::mutex& instanceLock()
    {
        static std::mutex m;
        return m;
    }
    static Fallback*& current()
    {
        static Fallback* live = nullptr;
        return live;
    }

    std::mutex lock;
    FcConfig* config = nullptr;
    bool configTried = false;
    std::vector<std::unique_ptr<InstalledFace>> faces;
    std::unordered_map<uint64_t, int> chosen;
    std::vector<std::vector<Part>> clusters;
    std::unordered_map<std::string, int> clusterNumbers;
};

// Glyph numbers: the embedded face's are its characters (below 2^21); a
// shaped cluster of fallback glyphs has kClusterBit and its number (so the
// renderer's glyph cache keeps a Han character's Japanese and Chinese forms
// apart); the missing-glyph box and the empty place of a character drawn
// within another's cluster have their own.
constexpr int kClusterBit = 1 << 29;
constexpr int kBoxGlyph = 1 << 28;
constexpr int kEmptyGlyph = (1 << 28) | 1;

int currentCjkRegion() { return detail::cjkFaceIndex(uilanguage::installedTag()); }

// An embedded face that draws what it has and shapes every other run of
// characters with the faces fontconfig names for them.
class LayeredTypeface : public juce::Typeface {
public:
    LayeredTypeface(const char* data, int size, int fallbackWeight)
        : juce::Typeface({}, {})
        , own(juce::Typeface::createSystemTypefaceFor(data, static_cast<size_t>(size)))
        , fallback(Fallback::shared())
        , weight(fallbackWeight)
    {
        name = own->getName();
        style = own->getStyle();
        FT_Library library = nullptr;
        if (FT_Init_FreeType(&library) == 0) {
            FT_Face face = nullptr;
            if (FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(data), size, 0, &face) == 0) {
                coverage.assign(0x110000, false);
                FT_UInt glyph = 0;
                for (FT_ULong c = FT_Get_First_Char(face, &glyph); glyph != 0; c = FT_Get_Next_Char(face, c, &glyph))
                    if (c < coverage.size())
                        coverage[c] = true;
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
    int slotFor(juce::juce_wchar c) const { return fallback->choose(c, weight, currentCjkRegion()); }

    // Font units of a fallback face to this face's height units: capitals
    // as tall as the own face's.
    float scaleOf(int slot) const { return ownCap / fallback->slot(slot).capHeight(); }

    detail::FaceChoice choice(juce::juce_wchar c) const
    {
        if (covers(c))
            return {};
        const int s = slotFor(c);
        if (s < 0)
            return { {}, -1, 0.0f, {}, {} };
        auto& face = fallback->slot(s);
        return { face.file, face.faceIndex, scaleOf(s), face.family(), face.style() };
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

    // One glyph per character, in the text's (drawing) order: a run the own
    // face has keeps its kerning; other runs are shaped, each cluster drawn
    // at its first character, the rest of its characters in it taking no
    // room.
    void getGlyphPositions(const juce::String& text, juce::Array<int>& glyphs, juce::Array<float>& offsets) override
    {
        offsets.add(0.0f);
        float x = 0.0f;
        auto p = text.getCharPointer();
        while (!p.isEmpty()) {
            auto start = p;
            int n = 0;
            while (!p.isEmpty() && covers(*p) && (n == 0 || !attachesUncovered(*p)))
                ++p, ++n;
            if (n == 0) {
                std::u32string run;
                while (!p.isEmpty() && (!covers(*p) || attachesUncovered(*p)))
                    run.push_back(static_cast<char32_t>(p.getAndAdvance()));
                for (const auto& cell : shaped(run)) {
                    glyphs.add(cell.glyph);
                    x += cell.advance;
                    offsets.add(x);
                }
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
        if (glyph == kEmptyGlyph)
            return false;
        if (glyph == kBoxGlyph) {
            path = box();
            return true;
        }
        if ((glyph & kClusterBit) == 0)
            return covers(static_cast<juce::juce_wchar>(glyph)) && own->getOutlineForGlyph(glyph, path);
        juce::Path shape;
        for (const auto& part : fallback->clusterParts(glyph & ~kClusterBit)) {
            auto outline = fallback->slot(part.slot).outline(part.glyph);
            const float k = scaleOf(part.slot);
            outline.applyTransform(juce::AffineTransform::translation(part.x, -part.y).scaled(k));
            shape.addPath(outline);
        }
        path = std::move(shape);
        return !path.isEmpty();
    }

    juce::EdgeTable* getEdgeTableForGlyph(int glyph, const juce::AffineTransform& t, float height) override
    {
        if ((glyph & (kClusterBit | kBoxGlyph)) == 0)
            return covers(static_cast<juce::juce_wchar>(glyph)) ? own->getEdgeTableForGlyph(glyph, t, height) : nullptr;
        if (glyph == kEmptyGlyph)
            return nullptr;
        // Outlines come at unit height; the base class scales and fills them.
        return juce::Typeface::getEdgeTableForGlyph(glyph, t, height);
    }

private:
    struct Cell {
        int glyph = kEmptyGlyph;
        float advance = 0.0f;
    };

    // A mark or joiner after a character the own face has, that it lacks:
    // drawn by shaping, never by the own face's empty box.
    bool attachesUncovered(juce::juce_wchar c) const { return !covers(c) && attaches(c); }

    // The missing-glyph box: an outlined rectangle as tall as the capitals.
    float boxAdvance() const { return ownCap * 0.86f; }
    juce::Path box() const
    {
        const float w = ownCap * 0.62f, h = ownCap, stroke = ownCap * 0.1f, left = ownCap * 0.12f;
        // The inner edge runs the other way round: hollow under any winding rule.
        juce::Path p;
        p.startNewSubPath(left, -h);
        p.lineTo(left + w, -h);
        p.lineTo(left + w, 0.0f);
        p.lineTo(left, 0.0f);
        p.closeSubPath();
        p.startNewSubPath(left + stroke, -h + stroke);
        p.lineTo(left + stroke, -stroke);
        p.lineTo(left + w - stroke, -stroke);
        p.lineTo(left + w - stroke, -h + stroke);
        p.closeSubPath();
        return p;
    }

    // A run the own face lacks, shaped once per region and kept.
    std::vector<Cell> shaped(const std::u32string& run)
    {
        const int region = currentCjkRegion();
        auto key = run;
        key.push_back(static_cast<char32_t>(0x110000 + region));
        const std::lock_guard<std::mutex> guard(cacheLock);
        if (const auto it = runs.find(key); it != runs.end())
            return it->second;
        auto cells = shape(run);
        if (runs.size() >= 4096) // bounded: a repaint of the same texts hits
            runs.clear();
        runs.emplace(std::move(key), cells);
        return cells;
    }

    // Splits a run into pieces of one face and one direction and shapes
    // each.
    std::vector<Cell> shape(const std::u32string& run)
    {
        std::vector<Cell> cells(run.size());
        size_t i = 0;
        while (i < run.size()) {
            const auto at = [&run](size_t k) { return static_cast<juce::juce_wchar>(run[k]); };
            if (isInvisible(at(i))) {
                ++i; // alone it takes no room
                continue;
            }
            int slot = slotFor(at(i));
            int direction = uirules::isRightToLeftLetter(run[i]) ? 1 : (isStrongLeftToRight(at(i)) ? -1 : 0);
            size_t j = i + 1;
            for (; j < run.size(); ++j) {
                const auto c = at(j);
                if (attaches(c))
                    continue;
                const int s = slot >= 0 && fallback->slot(slot).has(c) ? slot : slotFor(c);
                const int d = uirules::isRightToLeftLetter(run[j]) ? 1 : (isStrongLeftToRight(c) ? -1 : 0);
                if (s != slot || (d != 0 && direction != 0 && d != direction))
                    break;
                if (direction == 0)
                    direction = d;
            }
            shapePiece(std::u32string_view(run).substr(i, j - i), slot, direction > 0, cells.data() + i);
            i = j;
        }
        return cells;
    }

    static bool isStrongLeftToRight(juce::juce_wchar c)
    {
        const auto d = u_charDirection(static_cast<UChar32>(c));
        return d == U_LEFT_TO_RIGHT || d == U_EUROPEAN_NUMBER || d == U_ARABIC_NUMBER;
    }

    // One piece in drawing order; a right-to-left one comes reversed by
    // cluster and goes to HarfBuzz in its logical order.
    void shapePiece(std::u32string_view piece, int slot, bool rightToLeft, Cell* out)
    {
        auto starts = uirules::clusterStarts(piece);
        starts.push_back(piece.size());
        if (slot < 0) {
            for (size_t k = 0; k + 1 < starts.size(); ++k) {
                bool visible = false;
                for (size_t i = starts[k]; i < starts[k + 1]; ++i)
                    visible = visible || !isInvisible(static_cast<juce::juce_wchar>(piece[i]));
                if (visible)
                    out[starts[k]] = { kBoxGlyph, boxAdvance() };
            }
            return;
        }
        // place[logical index] = index in the piece as drawn
        std::u32string logical;
        std::vector<size_t> place;
        logical.reserve(piece.size());
        place.reserve(piece.size());
        if (rightToLeft) {
            for (size_t k = starts.size() - 1; k-- > 0;)
                for (size_t i = starts[k]; i < starts[k + 1]; ++i)
                    logical.push_back(piece[i]), place.push_back(i);
        } else {
            logical.assign(piece);
            for (size_t i = 0; i < piece.size(); ++i)
                place.push_back(i);
        }
        hb_buffer_t* buffer = hb_buffer_create();
        hb_buffer_add_utf32(buffer, reinterpret_cast<const uint32_t*>(logical.data()), static_cast<int>(logical.size()), 0,
                            static_cast<int>(logical.size()));
        hb_buffer_set_direction(buffer, rightToLeft ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
        hb_buffer_guess_segment_properties(buffer);
        hb_buffer_set_language(buffer, hb_language_from_string(regionLanguage(currentCjkRegion()), -1));
        hb_shape(fallback->slot(slot).font(), buffer, nullptr, 0);
        unsigned count = 0;
        const auto* infos = hb_buffer_get_glyph_infos(buffer, &count);
        const auto* positions = hb_buffer_get_glyph_positions(buffer, &count);
        const float k = scaleOf(slot);
        const auto n = static_cast<unsigned>(logical.size());
        for (unsigned g0 = 0; g0 < count;) {
            const unsigned first = infos[g0].cluster;
            unsigned g1 = g0 + 1;
            while (g1 < count && infos[g1].cluster == first)
                ++g1;
            // Glyphs come left to right: the next cluster in reading order is
            // to the right in a left-to-right piece, to the left otherwise.
            unsigned end = rightToLeft ? (g0 > 0 ? infos[g0 - 1].cluster : n) : (g1 < count ? infos[g1].cluster : n);
            end = std::clamp(end, first + 1, n);
            std::vector<Part> parts;
            float pen = 0.0f;
            for (unsigned g = g0; g < g1; ++g) {
                parts.push_back({ slot, infos[g].codepoint, pen + static_cast<float>(positions[g].x_offset),
                                  static_cast<float>(positions[g].y_offset) });
                pen += static_cast<float>(positions[g].x_advance);
            }
            const int id = fallback->cluster(parts);
            size_t at = piece.size();
            for (unsigned i = std::min(first, n - 1); i < end; ++i)
                at = std::min(at, place[i]);
            if (at < piece.size())
                out[at] = id >= 0 ? Cell { kClusterBit | id, pen * k } : Cell { kBoxGlyph, boxAdvance() };
            g0 = g1;
        }
        hb_buffer_destroy(buffer);
    }

    juce::Typeface::Ptr own;
    std::vector<bool> coverage;
    float ownCap = 0.55f;
    Fallback::Ptr fallback;
    int weight;
    std::mutex cacheLock;
    std::unordered_map<std::u32string, std::vector<Cell>> runs;
};

juce::Typeface::Ptr embedded(const char* data, int size, Weight fallbackWeight)
{
    return new LayeredTypeface(data, size, fallbackWeight);
}

juce::Font at(juce::Typeface::Ptr face, float px)
{
    return juce::Font(face).withHeight(px);
}

} // namespace

namespace detail {

UiFaces::UiFaces()
    : regular(embedded(FontData::OutfitRegular_ttf, FontData::OutfitRegular_ttfSize, Regular))
    , semiBold(embedded(FontData::OutfitSemiBold_ttf, FontData::OutfitSemiBold_ttfSize, SemiBold))
    , bold(embedded(FontData::OutfitBold_ttf, FontData::OutfitBold_ttfSize, Bold))
    , monoRegular(embedded(FontData::JetBrainsMonoRegular_ttf, FontData::JetBrainsMonoRegular_ttfSize, Regular))
    , monoSemiBold(embedded(FontData::JetBrainsMonoSemiBold_ttf, FontData::JetBrainsMonoSemiBold_ttfSize, SemiBold))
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
    return glyphs.size() == 1 && glyphs[0] != kBoxGlyph && layered->getOutlineForGlyph(glyphs[0], outline)
        && !outline.isEmpty();
}

FaceChoice faceFor(const juce::Font& font, juce::juce_wchar c)
{
    auto* layered = dynamic_cast<LayeredTypeface*>(font.getTypefacePtr().get());
    return layered != nullptr ? layered->choice(c) : FaceChoice { {}, -1, 0.0f, {}, {} };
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

namespace {

// The cut of a text too wide for `width`, in logical order.
juce::String cutToFit(const juce::String& logical, const juce::Font& font, float width)
{
    std::u32string text;
    for (auto p = logical.getCharPointer(); !p.isEmpty();)
        text.push_back(static_cast<char32_t>(p.getAndAdvance()));
    const auto starts = uirules::clusterStarts(text);
    using Char = juce::CharPointer_UTF32::CharType;
    const auto cut = [&](size_t clusters) {
        const auto end = clusters < starts.size() ? starts[clusters] : text.size();
        const juce::String kept(juce::CharPointer_UTF32(reinterpret_cast<const Char*>(text.data())), end);
        return kept.trimEnd() + juce::String::charToString(0x2026);
    };
    // The most clusters that fit with the ellipsis (widths grow with them).
    size_t low = 0, high = starts.size();
    while (low < high) {
        const size_t mid = (low + high + 1) / 2;
        if (font.getStringWidthFloat(shapedLine(cut(mid))) <= width)
            low = mid;
        else
            high = mid - 1;
    }
    return cut(low);
}

} // namespace

juce::String fittedLogical(const juce::String& logical, const juce::Font& font, float width)
{
    return font.getStringWidthFloat(shapedLine(logical)) <= width ? logical : cutToFit(logical, font, width);
}

juce::String fittedLine(const juce::String& logical, const juce::Font& font, float width)
{
    auto whole = shapedLine(logical);
    return font.getStringWidthFloat(whole) <= width ? whole : shapedLine(cutToFit(logical, font, width));
}

float textWidth(const juce::Font& font, const juce::String& text)
{
    return font.getStringWidthFloat(shapedLine(text));
}

} // namespace sonvale::ui
