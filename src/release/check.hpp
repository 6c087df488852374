#pragma once
// The update check: one anonymous request to the update server naming this
// build, its platform and a channel, with an install id that changes every
// UTC day ({base}/v1/{id}/linux/x86_64/{version}/{channel}). The server
// answers 204 for nothing new, or a manifest naming the newest version with
// a release file per platform.
//
// `check` and `check_and_keep` block on the network for up to the client's
// 10-second time-out: async callers run them on the blocking pool. The
// rest is pure or reads the environment.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "release/tray.hpp"
#include "util/result.hpp"

namespace tarnwick::release {

inline constexpr std::uint64_t k_check_time_out_secs = 10;
// Nothing past this much of a manifest is read, so a longer one fails to parse.
inline constexpr std::size_t k_manifest_max = 65'536;
// This build's platform key, and its two words in the check's path.
inline constexpr std::string_view k_platform = "linux-x86_64";
inline constexpr std::string_view k_os = "linux";
inline constexpr std::string_view k_arch = "x86_64";
// What a managed daemon and a headless tray name themselves to the server.
inline constexpr std::string_view k_server_channel = "server";

struct Platform {
    std::string url;
    std::string signature;
};

// The server's answer; keys it does not name are ignored.
struct Manifest {
    std::string version;
    std::string notes;
    std::string pub_date;
    std::map<std::string, Platform> platforms;
};

// A JSON object with a text `version`, optional texts `notes` and
// `pub_date` (null as absent), and an optional object `platforms` of
// {url, signature} texts; NUL bytes and deep nesting refused, as every
// JSON reader here refuses them.
Result<Manifest> parse_manifest(std::string_view text);

// TARNWICK1_UPDATES_URL when it is set, UTF-8 and not empty; else the
// built-in endpoint (a build setting, TARNWICK_UPDATES_URL).
std::string base();

// The first 10 bytes of SHA-256(salt || date) as 20 hex characters.
std::string install_id(std::string_view salt, std::string_view date);
// "YYYY-MM-DD" of a time in seconds since the epoch, in UTC.
std::string utc_date(std::uint64_t secs);

// The request's address: trailing '/' of the base removed.
std::string check_url(std::string_view base, std::string_view id, std::string_view channel);

// What the manifest offers this build: none when its version is not newer
// than the running one or it has no entry for this platform.
std::optional<Available> offer_of(const Manifest& manifest);

// One check: "refusing to ask <url>" for an address off the allowed rule,
// the client's error for no answer or a status of 400 and above, none for
// 204, else the manifest's offer (the JSON reader's message when it does
// not parse).
Result<std::optional<Available>> check(std::string_view base, std::string_view id, std::string_view channel);

// A check whose outcome is kept in `folder`'s tray.json under its lock:
// the salt made when needed, then (only when the check answered) `checked`
// set to now and `available` to the result. A failed check changes neither;
// a failed save is the check's failure.
Result<std::optional<Available>> check_and_keep(const std::filesystem::path& folder, std::string_view base,
                                                std::string_view channel);

}  // namespace tarnwick::release
