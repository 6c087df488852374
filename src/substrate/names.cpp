#include "substrate/names.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

namespace tarnwick::hail::person {

std::string fold_name(std::string_view shown) {
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(shown.data(), static_cast<std::int32_t>(shown.size())));
    std::int32_t start = 0;
    std::int32_t end = text.length();
    while (start < end) {
        const UChar32 c = text.char32At(start);
        if (!u_isUWhiteSpace(c)) break;
        start += U16_LENGTH(c);
    }
    while (end > start) {
        const UChar32 c = text.char32At(end - 1);
        if (!u_isUWhiteSpace(c)) break;
        end -= U16_LENGTH(c);
    }
    icu::UnicodeString kept;
    for (std::int32_t i = start; i < end; ++i)
        if (text.charAt(i) != u'.') kept.append(text.charAt(i));
    // The root locale gives the language-neutral full mapping (capital I with
    // a dot above becomes i and a combining dot).
    kept.toLower(icu::Locale::getRoot());
    std::string out;
    kept.toUTF8String(out);
    return out;
}

std::optional<std::string> name_problem(std::string_view folded) {
    if (folded.empty()) return "a name is needed";
    if (folded.front() < 'a' || folded.front() > 'z') return "a name starts with a letter";
    for (char c : folded)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "letters and digits only";
    if (folded.size() < k_name_min_chars) return "at least four characters";
    if (folded.size() > k_name_max_chars) return "at most fifty characters";
    return std::nullopt;
}

}  // namespace tarnwick::hail::person
