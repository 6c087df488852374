// What a record relay answers: the body of a resolve, taken as a signed
// packet for the fixed key's address and opened as a space and a person
// record; the words of a refusal; and a retry-after header.

#include "fuzz_util.hpp"
#include "record_keys.hpp"
#include "substrate/frame_record.hpp"
#include "substrate/person_record.hpp"
#include "substrate/relay.hpp"
#include "util/utf8.hpp"

namespace tarnwick::fuzz::target_relay_answer {

namespace {
// The client reads a relay's answer up to 1100 bytes.
constexpr std::size_t k_max_input = 1100;
}  // namespace

TARNWICK_FUZZ_TARGET(relay_answer) {
    using namespace tarnwick;
    if (size > k_max_input) return -1;
    const ByteView body(data, size);
    const auto text = fuzz::text_of(data, size);
    const auto& key = fuzz::record_key();

    if (const auto packet = hail::SignedPacket::from_relay(key.address(), body)) {
        (void)packet->open(nullptr);
        (void)packet->open(&fuzz::record_capability());
        (void)packet->open_person();
    }

    hail::relay::Response response;
    response.status = 400;
    response.body.assign(data, data + size);
    const auto words = hail::relay::said(response);
    if (!words.empty()) {
        fuzz::require(words.starts_with(": "), "relay words: not introduced by \": \"");
        fuzz::require(utf8_valid(words), "relay words: not UTF-8");
        fuzz::require(words.size() <= 2 + 4 * hail::relay::k_max_words, "relay words: longer than 120 characters");
        fuzz::require(size <= hail::relay::k_max_words_body, "relay words: taken from an overlong body");
    }

    if (const auto seconds = hail::relay::retry_after_seconds(text)) {
        fuzz::require(text.find_first_of("0123456789") != std::string_view::npos, "retry-after: no digit, yet a number");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_relay_answer
