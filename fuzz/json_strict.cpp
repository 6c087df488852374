// The strict JSON reader (refuses a member named twice) and the compact
// writer that signatures are made over: a value read, written compact and
// read again must be the same value with the same compact text.

#include <type_traits>

#include "fuzz_util.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_json_strict {

namespace {
// Signed records and row values are at most 64 KiB of JSON.
constexpr std::size_t k_max_input = 65536;

template <class J>
void round_trip(const J& value, const char* what) {
    const auto compact = tarnwick::to_compact(value);
    const auto again = [&] {
        if constexpr (std::is_same_v<J, tarnwick::ordered_json>)
            return tarnwick::parse_ordered_json_strict(compact);
        else
            return tarnwick::parse_json_strict(compact);
    }();
    tarnwick::fuzz::require(again.has_value(), what);
    tarnwick::fuzz::require(*again == value, what);
    tarnwick::fuzz::require(tarnwick::to_compact(*again) == compact, what);
}
}  // namespace

TARNWICK_FUZZ_TARGET(json_strict) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const auto text = fuzz::text_of(data, size);
    const auto strict = parse_json_strict(text);
    const auto ordered = parse_ordered_json_strict(text);
    const auto loose = parse_json(text);
    fuzz::require(strict.has_value() == ordered.has_value(), "json: ordered and plain strict readers disagree");
    if (strict) {
        // A raw NUL is never part of JSON text, inside strings or out.
        fuzz::require(text.find('\0') == std::string_view::npos, "json: text with a NUL byte accepted");
        fuzz::require(loose.has_value() && *loose == *strict, "json: strict accepts what the loose reader reads otherwise");
        round_trip(*strict, "json: compact round trip broken");
        round_trip(*ordered, "json: ordered compact round trip broken");
        (void)to_pretty(*strict);
    } else {
        fuzz::require(!strict.error().message.empty(), "json: refusal without a message");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_json_strict
