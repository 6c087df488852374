// A live-link visitor's message, as anyone who reaches the reflector's
// bridge sends it: a hello, a try with a key and a sealed box, or nothing
// usable. A try's key is 32 bytes and its fields read back as sent; the
// box's word, whatever the plaintext, is a plain string.

#include <string>

#include "daemon/live_link_rules.hpp"
#include "fuzz_util.hpp"
#include "util/encoding.hpp"

namespace tarnwick::fuzz::target_live_visitor {

namespace {
constexpr std::size_t k_max_input = 65'536;
}  // namespace

TARNWICK_FUZZ_TARGET(live_visitor) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const std::string_view body = fuzz::text_of(data, size);
    const auto message = daemon::livelink::read_visitor(body);
    if (const auto* attempt = std::get_if<daemon::livelink::Try>(&message)) {
        const std::string again = ordered_json{{"box", base64url_encode(attempt->box)},
                                               {"pk", base64url_encode(attempt->pk)}}
                                      .dump();
        const auto reread = daemon::livelink::read_visitor(again);
        const auto* same = std::get_if<daemon::livelink::Try>(&reread);
        fuzz::require(same && same->pk == attempt->pk && same->box == attempt->box,
                      "live visitor: a try does not read back the same");
    }
    // The same bytes as an opened box: the word taken is what a JSON
    // object's "word" string holds, else nothing.
    (void)daemon::livelink::same_word(daemon::livelink::word_in(body), "word");
    return 0;
}

}  // namespace tarnwick::fuzz::target_live_visitor
