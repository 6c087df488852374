/*
 * Fetches a release file and checks its signature, in two calls made in that order: `download`
 * returns the body as a string, and `verify_with` takes those bytes with the key and signature
 * texts. Both texts are base64 around a whole minisign file, so they are unwrapped here before the
 * minisign parsers read them. No state is kept between the calls.
 */
#include "release/fetch.hpp"

#include <cstdlib>

#include "release/minisign.hpp"
#include "release/url.hpp"
#include "substrate/https_agent.hpp"
#include "util/encoding.hpp"
#include "util/utf8.hpp"

#ifndef TARNWICK_RELEASE_KEY
#define TARNWICK_RELEASE_KEY ""
#endif

namespace tarnwick::release {
namespace {

// The text a base64 form holds, read as UTF-8.
Result<std::string> unwrapped(std::string_view text, std::string_view what) {
    // The key line inside the decoded file is base64 again; this takes off the outer layer only,
    // and the minisign parsers take off the inner one.
    const auto bytes = base64_decode(trim_ascii_space(text));
    if (!bytes) return fail(ErrorKind::invalid, "the " + std::string(what) + " is not base64 text");
    std::string out(bytes->begin(), bytes->end());
    if (!utf8_valid(out)) return fail(ErrorKind::invalid, "the " + std::string(what) + " is not UTF-8 text");
    return out;
}

}  // namespace

Result<std::string> download(std::string_view url, const std::function<void(std::size_t)>& progress) {
    if (!allowed_url(url)) return fail(ErrorKind::invalid, "refusing to fetch " + std::string(url));
    hail::HttpCall call;
    call.url = std::string(url);
    call.max_body = k_download_max;
    call.on_progress = progress;
    auto answer = hail::https_agent(k_download_time_out_secs).call(call);
    // The agent's error wraps a plain Error. Only the size refusal is reworded; the others pass on
    // unchanged.
    if (!answer) {
        if (answer.error().error.kind == ErrorKind::too_large)
            return fail(ErrorKind::too_large, "the update is larger than allowed");
        return std::unexpected(answer.error().error);
    }
    // An error status comes as an answer with a body, which would otherwise be returned as the
    // release file: 404 is refused, 200 passes.
    if (answer->status >= 400)
        return fail(ErrorKind::unavailable, "the server answered with status " + std::to_string(answer->status));
    return std::move(answer->body);
}

Result<void> verify_with(std::string_view key_text, std::string_view bytes, std::string_view signature_text) {
    const std::string key_file = TRY(unwrapped(key_text, "key"));
    const std::string signature_file = TRY(unwrapped(signature_text, "signature"));
    auto key = minisign::parse_public_key(key_file);
    if (!key) return fail(ErrorKind::invalid, "key: " + key.error().message);
    auto signature = minisign::parse_signature(signature_file);
    if (!signature) return fail(ErrorKind::invalid, "signature: " + signature.error().message);
    auto checked = minisign::verify(*key, *signature, as_bytes(bytes));
    if (!checked) return fail(ErrorKind::invalid, "the update's signature does not verify: " + checked.error().message);
    return {};
}

Result<std::string> pinned_key() {
    const char* test_mode = std::getenv("TARNWICK1_TEST_MODE");
    // Only the exact text "1" counts: with "true" or "01" the build's key is used, as it is when
    // the given key is unset or empty.
    if (test_mode != nullptr && std::string_view(test_mode) == "1")
        if (const char* given = std::getenv("TARNWICK1_RELEASE_KEY"); given != nullptr && *given != '\0')
            return std::string(given);
    const std::string_view built = TARNWICK_RELEASE_KEY;
    if (built.empty()) return fail(ErrorKind::invalid, "this build carries no key to check updates with");
    return std::string(built);
}

}  // namespace tarnwick::release
