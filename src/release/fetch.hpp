#pragma once
// A release file on offer: fetched within a size bound, then proven to come
// from the program's makers before anything runs it. Shared by the managed
// installer and the tray's own bundle update.
//
// `download` blocks for up to 600 seconds and holds the whole file in
// memory (at most 256 MiB); `verify_with` is pure. Any thread, no state.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarnwick::release {

inline constexpr std::uint64_t k_download_time_out_secs = 600;
inline constexpr std::size_t k_download_max = std::size_t(256) << 20;
// The body arrives in pieces of at most this much (libcurl's are 16 KiB),
// so the bound stops an oversized one soon after it is passed.
inline constexpr std::size_t k_download_piece = 65'536;

// The longest base64 public-key text a build carries (the key file's
// comment names the key id without leading zeros, so some are shorter).
inline constexpr std::size_t k_key_text_length = 152;

// The file at `url`, the hook told the bytes received so far after each
// piece: "refusing to fetch <url>" off the allowed rule (before any
// connection), the client's error for no answer or a status of 400 and
// above, "the update is larger than allowed" past 256 MiB.
Result<std::string> download(std::string_view url, const std::function<void(std::size_t)>& progress);

// Checks `bytes` against `signature_text` with `key_text`, both the base64
// of a minisign file (white space around them ignored). Failures, in this
// order: the base64 or UTF-8 reading of either; "key: ..." and
// "signature: ..." for a file that does not read; "the update's signature
// does not verify: ..." for a signature that does not hold.
Result<void> verify_with(std::string_view key_text, std::string_view bytes, std::string_view signature_text);

// The public key updates are checked with: the build's own
// (TARNWICK_RELEASE_KEY), or, under TARNWICK1_TEST_MODE=1 alone,
// TARNWICK1_RELEASE_KEY when it is set. A build without one refuses with
// "this build carries no key to check updates with".
Result<std::string> pinned_key();

}  // namespace tarnwick::release
