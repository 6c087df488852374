/*
 * Folds a shown name to its comparable form and gives the reason a folded name is refused.
 * name_problem expects fold_name's output, since it rejects upper-case letters: "J.Doe7" folds to
 * "jdoe7" and passes, while "J.Do" folds to "jdo" and is too short.
 */
#include "substrate/names.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "util/utf8.hpp"

namespace tarnwick::hail::person {

std::string fold_name(std::string_view shown) {
    const std::string_view trimmed = trim_unicode_space(shown);
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<std::int32_t>(trimmed.size())));
    icu::UnicodeString kept;
    // Going by UTF-16 units is enough, as a dot is never half of a surrogate pair.
    for (std::int32_t i = 0; i < text.length(); ++i)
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
    // Only ASCII is left by now, so bytes and characters count the same.
    if (folded.size() < k_name_min_chars) return "at least four characters";
    if (folded.size() > k_name_max_chars) return "at most fifty characters";
    return std::nullopt;
}

}  // namespace tarnwick::hail::person
