#include "plugin/uirules/TextShape.h"

#include <unicode/normalizer2.h>
#include <unicode/ubidi.h>
#include <unicode/unistr.h>
#include <unicode/ushape.h>

#include <memory>
#include <vector>

namespace sonvale::uirules {
namespace {

// Strong right-to-left letters, Arabic and Hebrew presentation forms and the
// explicit direction controls; anything else lays out left to right.
bool mayBeRightToLeft(char32_t c)
{
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF)
        || (c >= 0x200E && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)
        || (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

icu::UnicodeString toIcu(std::u32string_view s)
{
    return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(s.data()), static_cast<int32_t>(s.size()));
}

std::u32string fromIcu(const icu::UnicodeString& s)
{
    std::u32string out;
    out.reserve(static_cast<size_t>(s.length()));
    for (int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i = s.moveIndex32(i, 1);
    }
    return out;
}

icu::UnicodeString composed(const icu::UnicodeString& s)
{
    UErrorCode status = U_ZERO_ERROR;
    const auto* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc == nullptr)
        return s;
    auto out = nfc->normalize(s, status);
    return U_SUCCESS(status) ? out : s;
}

// Joined forms of Arabic letters, in logical order.
icu::UnicodeString joined(const icu::UnicodeString& s)
{
    const uint32_t options = U_SHAPE_LETTERS_SHAPE | U_SHAPE_TEXT_DIRECTION_LOGICAL | U_SHAPE_LENGTH_GROW_SHRINK;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t need = u_shapeArabic(s.getBuffer(), s.length(), nullptr, 0, options, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return s;
    std::vector<UChar> out(static_cast<size_t>(need) + 1);
    status = U_ZERO_ERROR;
    const int32_t n = u_shapeArabic(s.getBuffer(), s.length(), out.data(), need + 1, options, &status);
    if (U_FAILURE(status))
        return s;
    return icu::UnicodeString(out.data(), n);
}

struct BidiDeleter {
    void operator()(UBiDi* b) const { ubidi_close(b); }
};

// Visual order of one line: the paragraph direction from its first strong
// character, mirrored brackets, direction controls removed.
icu::UnicodeString visual(const icu::UnicodeString& s)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBiDi, BidiDeleter> bidi(ubidi_open());
    if (bidi == nullptr)
        return s;
    ubidi_setPara(bidi.get(), s.getBuffer(), s.length(), UBIDI_DEFAULT_LTR, nullptr, &status);
    if (U_FAILURE(status))
        return s;
    const uint16_t options = UBIDI_DO_MIRRORING | UBIDI_REMOVE_BIDI_CONTROLS;
    const int32_t need = ubidi_writeReordered(bidi.get(), nullptr, 0, options, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return s;
    std::vector<UChar> out(static_cast<size_t>(need) + 1);
    status = U_ZERO_ERROR;
    const int32_t n = ubidi_writeReordered(bidi.get(), out.data(), need + 1, options, &status);
    if (U_FAILURE(status))
        return s;
    return icu::UnicodeString(out.data(), n);
}

} // namespace

bool needsShaping(std::u32string_view text)
{
    for (const char32_t c : text)
        if (c >= 0x0300)
            return true;
    return false;
}

std::u32string shapeLine(std::u32string_view logical)
{
    if (!needsShaping(logical))
        return std::u32string(logical);
    auto text = composed(toIcu(logical));
    bool rtl = false;
    for (int32_t i = 0; i < text.length() && !rtl; i = text.moveIndex32(i, 1))
        rtl = mayBeRightToLeft(static_cast<char32_t>(text.char32At(i)));
    if (!rtl)
        return fromIcu(text);
    return fromIcu(visual(joined(text)));
}

} // namespace sonvale::uirules
