#pragma once
// The visitor's side of a live link's handshake, as the visitor's page
// plays it: its own ephemeral key, the host's key read from the hello
// answer, the try that seals a word under the key both sides agree on
// (derived from the visitor's side, host then visitor), and the opening of
// the sealed answer a right word brings.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "substrate/live.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tarnwick::testing {

struct LiveVisitor {
    hail::LiveKey key = hail::LiveKey::generate();
    std::array<std::uint8_t, 32> host{};

    static std::string hello() { return R"({"hello":true})"; }
    // Takes the host's key from the answer to a hello; false when the answer
    // is not {"pk": 32 bytes, "v": 1}.
    bool greeted(std::string_view answer) {
        const auto got = json::parse(answer, nullptr, false);
        if (!got.is_object() || got.value("v", 0) != 1 || !got.contains("pk") || !got["pk"].is_string()) return false;
        const auto pk = base64url_decode(got["pk"].get<std::string>());
        if (!pk || pk->size() != host.size()) return false;
        std::copy(pk->begin(), pk->end(), host.begin());
        return true;
    }
    hail::CapabilityKey shared() const { return hail::LiveKey::shared(key, host, host, key.public_key); }
    // `plain` sealed as the box of a try.
    std::string box_of(std::string_view plain) const {
        const auto sealed = shared().seal(as_bytes(plain), as_bytes(hail::live::k_label));
        return sealed ? base64url_encode(*sealed) : std::string();
    }
    std::string try_body(std::string_view box) const {
        return ordered_json{{"box", box}, {"pk", base64url_encode(key.public_key)}}.dump();
    }
    // The try of one word.
    std::string tries(std::string_view word) const { return try_body(box_of(ordered_json{{"word", word}}.dump())); }
    // What a right answer's box opens to; none for any other answer.
    std::optional<json> opened(std::string_view answer) const {
        const auto got = json::parse(answer, nullptr, false);
        if (!got.is_object() || got.value("ok", false) != true || !got.contains("box") || !got["box"].is_string())
            return std::nullopt;
        const auto sealed = base64url_decode(got["box"].get<std::string>());
        if (!sealed) return std::nullopt;
        const auto plain = shared().open(*sealed, as_bytes(hail::live::k_label));
        if (!plain) return std::nullopt;
        const auto read = json::parse(as_text(*plain), nullptr, false);
        if (read.is_discarded()) return std::nullopt;
        return read;
    }
};

}  // namespace tarnwick::testing
