// Paths from pages and other devices: what the checks let through never
// leaves the space folder nor reaches `_meta`, and the wire form of a safe
// path reads back to the same path.

#include <algorithm>
#include <cctype>
#include <string>

#include "fuzz_util.hpp"
#include "model/space.hpp"
#include "model/space_paths.hpp"
#include "store/own_files.hpp"
#include "store/staging.hpp"
#include "store/walk.hpp"

namespace tarnwick::fuzz::target_path_checks {

namespace {
// A path comes in a request line or a row key; 4 KiB is the longest path
// the system can open.
constexpr std::size_t k_max_input = 4096;

// Takes its own copy because it alters it. Trailing dots and spaces go first, then case is folded:
// "_META. ." becomes "_META", then "_meta", and matches. A leading space or an extension stays, so
// "_meta.txt" does not match.
bool meta_like(std::string name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // from 0x80 up would be where char is signed.
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name == "_meta";
}
}  // namespace

// Each block puts the same raw text to one check. A refusal alone is no failure, except where
// another check's acceptance demands a yes, as ok_path's does of safe_path.
TARNWICK_FUZZ_TARGET(path_checks) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);

    if (const auto path = space::safe_path(text)) {
        fuzz::require(path->is_relative(), "safe_path: absolute path");
        bool first = true;
        // Iterating a path that ends in a slash yields an empty last element, so "a/b/" kept as it
        // stands would fail the empty-name test.
        for (const auto& part : *path) {
            const auto name = part.string();
            fuzz::require(name != ".." && name != "." && !name.empty(), "safe_path: dot or empty name kept");
            fuzz::require(name.find('\0') == std::string::npos, "safe_path: NUL kept");
            // Only the first name is held to this: "_meta/a" fails, while "a/_meta" passes. The
            // ok_path loop below tests every name.
            if (first) fuzz::require(!meta_like(name), "safe_path: _meta let through");
            first = false;
        }
        const auto wire = space::wire_path(*path);
        const auto again = space::safe_path(wire);
        fuzz::require(again.has_value(), "safe_path: its wire form is refused");
        // Names that are not UTF-8 come back repaired; others unchanged.
        if (wire == path->generic_string()) fuzz::require(*again == *path, "safe_path: wire form reads back elsewhere");
    }

    if (const auto path = store::sync::ok_path(text)) {
        fuzz::require(*path == text, "ok_path: accepted path changed");
        std::string_view rest = *path;
        // Splits by hand so that empty names show: "a//b" gives "a", then "". The break must come
        // before remove_prefix, since npos + 1 wraps to 0 and the loop would never end.
        while (true) {
            const auto slash = rest.find('/');
            const auto name = rest.substr(0, slash);
            fuzz::require(!name.empty() && name.front() != '.', "ok_path: empty or dot name accepted");
            fuzz::require(!meta_like(std::string(name)), "ok_path: _meta accepted");
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        fuzz::require(text.find('\0') == std::string_view::npos, "ok_path: NUL accepted");
        fuzz::require(space::safe_path(text).has_value(), "ok_path accepts what safe_path refuses");
    }

    // Unlike ok_path, the accepted form may differ from the text, so it is checked in its own
    // right and must be a fixed point.
    if (const auto path = store::ownfiles::path_ok(text)) {
        fuzz::require(!path->empty(), "own file path: empty path accepted");
        fuzz::require(space::safe_path(*path).has_value(), "own file path: accepted form is not safe");
        const auto again = store::ownfiles::path_ok(*path);
        fuzz::require(again.has_value() && *again == *path, "own file path: accepted form is not stable");
    }
    (void)store::sync::table_of(text);
    (void)store::sync::is_blob(text);

    // Holds one way only: a name that meta_like matches may still be refused by is_meta_name.
    if (space::is_meta_name(text)) fuzz::require(meta_like(std::string(text)), "is_meta_name: other name");
    if (store::sync::walk_skips(text) == false)
        fuzz::require(!meta_like(std::string(text)) && !text.starts_with("."), "walk_skips: hidden or _meta walked");
    if (store::sync::staged_name_ok(text)) {
        fuzz::require(text.size() == 64, "staged name: length other than 64");
        fuzz::require(std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }),
                      "staged name: not lower-case hexadecimal");
    }
    if (const auto name = space::check_name(text)) {
        fuzz::require(name->find('/') == std::string::npos && !name->starts_with('.'), "check_name: bad name kept");
        const auto again = space::check_name(*name);
        fuzz::require(again.has_value() && *again == *name, "check_name: its own result is refused or changed");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_path_checks
