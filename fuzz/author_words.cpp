// The author words of a door line ("at:" and "sig:") as row writes and
// pushes read them: the instant, and the signature checked against the
// author's key, a device key and the session's delegation. A line that
// passes must carry an operation that verifies for the space.

#include <string>

#include "door/line.hpp"
#include "door/row_writes.hpp"
#include "fuzz_util.hpp"
#include "substrate/keys.hpp"
#include "util/utf8.hpp"

namespace tarnwick::fuzz::target_author_words {

TARNWICK_FUZZ_TARGET(author_words) {
    using namespace tarnwick;
    using namespace tarnwick::door;
    if (size > 8192) return -1;
    const auto raw = fuzz::text_of(data, size);
    // The line up to the first newline, the rest the row's value.
    const std::size_t newline = raw.find('\n');
    const std::string line_text = utf8_replace_bad_runs(raw.substr(0, newline));
    const std::string_view value = newline == std::string_view::npos ? std::string_view{} : raw.substr(newline + 1);
    const Line line = Line::parse(line_text);
    const AuthorWords words = author_words(line);
    if (words.at) {
        if (auto at = whole_number(*words.at)) {
            std::string_view digits = *words.at;
            if (digits.starts_with('+')) digits.remove_prefix(1);
            fuzz::require(std::to_string(*at).size() <= digits.size(), "whole_number: more digits than given");
        }
    }
    (void)add_amount(value);

    static const hail::SigningKey author = hail::SigningKey::generate();
    static const std::string did = "did:dht:" + author.address();
    static const hail::SigningKey device = hail::SigningKey::generate();
    static const std::string device_did = "did:dht:" + device.address();
    const std::uint64_t now = 1'700'000'000'000;
    const std::string key = line.words.empty() ? std::string("settings/name") : std::string(line.words.front());
    const std::optional<std::string_view> written = size % 2 ? std::optional(value) : std::nullopt;
    const std::optional<std::string> delegation =
        line.words.size() > 3 ? std::optional<std::string>(std::string(line.words[3])) : std::nullopt;
    for (const std::string& signer : {did, device_did, std::string("did:dht:") + std::string(line.verb)}) {
        auto op = signed_by_author("space", now, did, signer, delegation, key, written, words);
        if (op) {
            fuzz::require(op->verify("space"), "signed_by_author: passed an op that does not verify");
            fuzz::require(op->hlc + 300'000 >= now && op->hlc <= now + 300'000, "signed_by_author: an instant far off");
        } else {
            fuzz::require(!op.error().sentence.empty(), "signed_by_author: a refusal without a sentence");
        }
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_author_words
