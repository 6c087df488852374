// The query words of a file request (`at`, `len`, `h`, `n`, `base`, `new`,
// `dl`): what the readers accept is what the request said, numbers read
// back to the digits they came from, and a staged hash is 64 hexadecimal
// characters.

#include <string>

#include "door/files.hpp"
#include "door/forward.hpp"
#include "fuzz_util.hpp"

namespace tarnwick::fuzz::target_file_query {

namespace {
// A request line is bounded by the door; a target is a part of one.
constexpr std::size_t k_max_input = 8192;

bool digits_of(std::string_view raw, std::uint64_t value) {
    if (raw.starts_with('+')) raw.remove_prefix(1);
    while (raw.size() > 1 && raw.front() == '0') raw.remove_prefix(1);
    return raw == std::to_string(value);
}
}  // namespace

TARNWICK_FUZZ_TARGET(file_query) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const std::string target = "/files/x?" + std::string(fuzz::text_of(data, size));

    if (const auto part = door::part_query(target)) {
        const auto at = door::query_of(target, "at");
        const auto len = door::query_of(target, "len");
        fuzz::require(at && len, "part_query without both words");
        fuzz::require(digits_of(*at, part->at) && digits_of(*len, part->len), "part_query: number not as written");
    }
    if (const auto staged = door::staged_query(target)) {
        fuzz::require(staged->h.size() == 64, "staged_query: hash not 64 characters");
        for (char c : staged->h)
            fuzz::require(std::isxdigit(static_cast<unsigned char>(c)) != 0, "staged_query: hash not hexadecimal");
        fuzz::require(door::query_of(target, "h") == staged->h, "staged_query: hash not the first h");
        fuzz::require(digits_of(*door::query_of(target, "n"), staged->n), "staged_query: n not as written");
    }
    if (const auto base = door::query_of(target, "base")) {
        fuzz::require(base->find('&') == std::string_view::npos, "query_of: value runs past its piece");
    }
    if (door::query_piece(target, "new=1"))
        fuzz::require(target.find("new=1") != std::string::npos, "query_piece: new=1 found where it is not");
    (void)door::query_piece(target, "dl=1");
    (void)door::keeper_line(target);
    (void)door::hosting_route(target, "/files");
    return 0;
}

}  // namespace tarnwick::fuzz::target_file_query
