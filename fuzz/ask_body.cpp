// The body of an ask to join, as any signed-in stranger sends it: read as
// JSON, trimmed, held to its limits. What is taken is well-formed UTF-8,
// within its character bounds, free of control characters and already
// trimmed; taking it again gives the same.

#include <string>

#include "daemon/invites/ask_rules.hpp"
#include "fuzz_util.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace tarnwick::fuzz::target_ask_body {

namespace {
// A door body is bounded; an ask's is far shorter than this.
constexpr std::size_t k_max_input = 65'536;

void check_part(const std::string& text, std::size_t chars) {
    const auto decoded = utf8_decode(text);
    fuzz::require(decoded.has_value(), "asks: a kept part is not UTF-8");
    fuzz::require(decoded->size() <= chars, "asks: a kept part is over its bound");
    fuzz::require(!holds_control(text), "asks: a kept part holds a control character");
    fuzz::require(trim_unicode_space(text) == text, "asks: a kept part is not trimmed");
}
}  // namespace

TARNWICK_FUZZ_TARGET(ask_body) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const std::string_view body = fuzz::text_of(data, size);
    const auto taken = daemon::read_ask_body(body);
    if (!taken) return 0;
    check_part(taken->name, daemon::k_ask_name_chars);
    check_part(taken->text, daemon::k_ask_text_chars);
    const auto again = daemon::read_ask_body(to_compact(json{{"name", taken->name}, {"text", taken->text}}));
    fuzz::require(again && again->name == taken->name && again->text == taken->text,
                  "asks: a kept body does not read back the same");
    return 0;
}

}  // namespace tarnwick::fuzz::target_ask_body
