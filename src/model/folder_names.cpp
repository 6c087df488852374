/*
 * Turns free text into a plain ASCII name and claims a new folder by it. `fresh_dir` cleans the
 * name with `safe_folder_name`, then tries numbered variants until `make_folder` reports that it
 * made one.
 */
#include "model/folder_names.hpp"

#include <unicode/normalizer2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tarnwick::remix {
namespace {

constexpr int k_most_numbered = 999;

bool kept(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'_'; }

}  // namespace

// For example, "Café-2 !" is lowered, loses its accent, becomes "cafe_2_" and is trimmed to
// "cafe_2".
std::string safe_folder_name(std::string_view text) {
    icu::UnicodeString lowered =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    // The root locale keeps the result the same whatever language the machine is set to.
    lowered.toLower(icu::Locale::getRoot());
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    icu::UnicodeString decomposed;
    if (U_SUCCESS(status)) decomposed = nfkd->normalize(lowered, status);
    // Without decomposition an accented letter is dropped whole instead of leaving its base
    // letter.
    if (U_FAILURE(status)) decomposed = lowered;
    std::string out;
    // Steps by code point, so a surrogate pair is read once.
    for (std::int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
        char32_t c = static_cast<char32_t>(decomposed.char32At(i));
        if (c >= 0x300 && c <= 0x36F) continue;
        if (c == U' ' || c == U'-') c = U'_';
        if (kept(c)) out.push_back(static_cast<char>(c));
    }
    const auto first = out.find_first_not_of('_');
    // Nothing but underscores, or nothing at all, is left.
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of('_') - first + 1);
}

Result<std::filesystem::path> fresh_dir(const std::filesystem::path& parent, std::string_view free_name, Env& env) {
    std::string safe = safe_folder_name(free_name);
    if (safe.empty()) safe = "copy";
    TRY(make_folders(parent, env));
    for (int n = 1; n <= k_most_numbered; ++n) {
        const std::filesystem::path candidate = parent / (n == 1 ? safe : safe + "_" + std::to_string(n));
        if (TRY(env.info(candidate, Follow::no_links)).exists()) continue;
        // Another caller may make the same name between the look and the
        // make; the make is the one that counts, so the loser takes the next.
        if (!TRY(env.make_folder(candidate, 0777))) continue;
        // Syncs the parent, whose entry for the new folder must reach the disk, before the path is
        // handed out.
        TRY(env.sync_folder(parent));
        return candidate;
    }
    return fail(ErrorKind::conflict, "a thousand folders named " + safe + " under " + parent.string());
}

}  // namespace tarnwick::remix
