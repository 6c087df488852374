/*
 * Reduces text to a folder name of a-z, 0-9 and inner underscores, empty when no letter or digit
 * survives.
 */
#include "frames/remix.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tarnwick::remix {

std::string safe_folder_name(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The filter below keeps no capitals; the root locale makes the result independent of the
    // system's.
    source.toLower(icu::Locale::getRoot());
    icu::UnicodeString decomposed = U_SUCCESS(status) ? nfkd->normalize(source, status) : source;
    // Without decomposition an accented letter is dropped whole, not cut to its base letter.
    if (U_FAILURE(status)) decomposed = source;
    std::string out;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        i += U16_LENGTH(c);
        if (c >= 0x300 && c <= 0x36f) continue;
        // Runs are not merged: "Café - 2!" gives "cafe___2".
        if (c == ' ' || c == '-' || c == '_') out += '_';
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += static_cast<char>(c);
    }
    const auto first = out.find_first_not_of('_');
    if (first == std::string::npos) return {};
    const auto last = out.find_last_not_of('_');
    return out.substr(first, last - first + 1);
}

}  // namespace tarnwick::remix
