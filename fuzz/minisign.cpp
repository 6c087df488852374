// The minisign public-key and signature readers and the release check over
// them: anything reads without a crash, and nothing the fuzzer makes ever
// verifies, whether as the files' text or as their base64 form.

#include "fuzz_util.hpp"
#include "release/fetch.hpp"
#include "release/minisign.hpp"
#include "util/encoding.hpp"

namespace tarnwick::fuzz::target_minisign {

// A key of the seed corpus's signer: what a forged signature would have to
// hold under.
constexpr std::string_view k_key =
    "untrusted comment: minisign public key 6E326EEA268DA3EF\n"
    "RWTvo40m6m4ybkaAe6LbVcBC/h4cN4jw+GjVRwArSoYZFZ5+HUEWnp38\n";

TARNWICK_FUZZ_TARGET(minisign) {
    using namespace tarnwick;
    if (size > 64 * 1024) return -1;
    const std::string_view text = fuzz::text_of(data, size);
    (void)release::minisign::parse_public_key(text);
    const auto signature = release::minisign::parse_signature(text);
    const auto key = release::minisign::parse_public_key(k_key);
    fuzz::require(key.has_value(), "minisign: the seed key does not read");
    if (signature)
        fuzz::require(!release::minisign::verify(*key, *signature, as_bytes("another file")),
                      "minisign: a made-up signature verified");
    // The input as the offer's signature text, raw and in base64, and split
    // into a key and a signature of its own.
    const std::string key_text = base64_encode(as_bytes(k_key));
    fuzz::require(!release::verify_with(key_text, "another file", text), "minisign: raw text verified");
    fuzz::require(!release::verify_with(key_text, "another file", base64_encode(as_bytes(text))),
                  "minisign: a made-up signature file verified");
    const std::size_t half = text.find("\n\n");
    if (half != std::string_view::npos) {
        const std::string own_key = base64_encode(as_bytes(text.substr(0, half + 1)));
        const std::string own_signature = base64_encode(as_bytes(text.substr(half + 2)));
        fuzz::require(!release::verify_with(own_key, text.substr(0, half), own_signature),
                      "minisign: a made-up key and signature verified");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_minisign
