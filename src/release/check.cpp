/*
 * Asks the update server whether a newer build exists and keeps the answer in the tray.
 * `check_and_keep` derives the day's install id from the folder's salt, and `check` builds the
 * address, sends the request and reads the manifest, which `offer_of` narrows to this build. The
 * tray's lock is taken only after the server has answered, so the network wait does not hold it.
 */
#include "release/check.hpp"

#include <cstdlib>
#include <ctime>

#include "release/url.hpp"
#include "substrate/crypto.hpp"
#include "substrate/https_agent.hpp"
#include "tarnwick/version.hpp"
#include "util/encoding.hpp"
#include "util/utf8.hpp"

#ifndef TARNWICK_UPDATES_URL
#define TARNWICK_UPDATES_URL "https://updates.tarnwick.net"
#endif

namespace tarnwick::release {
namespace {

// Absent and null are treated alike: an error when required, else an empty string. A required text
// may still be empty, since only its presence and type are checked.
Result<std::string> text_member(const json& object, const char* key, bool required) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        if (required) return fail(ErrorKind::invalid, std::string("the manifest has no `") + key + "`");
        return std::string();
    }
    if (!it->is_string()) return fail(ErrorKind::invalid, std::string("the manifest's `") + key + "` is not text");
    return it->get<std::string>();
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
    const json value = TRY(parse_json(text));
    if (!value.is_object()) return fail(ErrorKind::invalid, "the manifest is not a JSON object");
    Manifest manifest;
    manifest.version = TRY(text_member(value, "version", true));
    manifest.notes = TRY(text_member(value, "notes", false));
    manifest.pub_date = TRY(text_member(value, "pub_date", false));
    const auto platforms = value.find("platforms");
    // Without `platforms` the manifest is still valid; `offer_of` then finds no entry and offers
    // nothing.
    if (platforms == value.end() || platforms->is_null()) return manifest;
    if (!platforms->is_object()) return fail(ErrorKind::invalid, "the manifest's `platforms` is not an object");
    // One bad entry fails the whole manifest, even when it belongs to a platform other than this
    // build's.
    for (const auto& [key, entry] : platforms->items()) {
        if (!entry.is_object()) return fail(ErrorKind::invalid, "the manifest's platform " + key + " is not an object");
        Platform platform;
        platform.url = TRY(text_member(entry, "url", true));
        platform.signature = TRY(text_member(entry, "signature", true));
        manifest.platforms.emplace(key, std::move(platform));
    }
    return manifest;
}

std::string base() {
    const char* value = std::getenv("TARNWICK1_UPDATES_URL");
    // An empty variable counts as unset, so the built-in endpoint is used.
    if (value != nullptr && *value != '\0' && utf8_valid(value)) return value;
    return TARNWICK_UPDATES_URL;
}

// Salt and date are joined with nothing between them: "ab" and "2024-01-02" hash as
// "ab2024-01-02". A new date gives a new id from the same salt.
std::string install_id(std::string_view salt, std::string_view date) {
    std::string joined(salt);
    joined += date;
    const auto digest = hail::crypto::sha256(as_bytes(joined));
    return hex_encode(ByteView(digest.data(), 10));
}

// Being UTC, the date turns at the same moment everywhere: 86399 gives "1970-01-01" and 86400
// gives "1970-01-02".
std::string utc_date(std::uint64_t secs) {
    const std::time_t at = static_cast<std::time_t>(secs);
    std::tm parts{};
    ::gmtime_r(&at, &parts);
    char text[16] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d", &parts);
    return text;
}

// Base "b//", id "i" and channel "c" give "b/v1/i/linux/x86_64/", the version, then "/c". The
// parts are joined unescaped, so they must already fit in a path.
std::string check_url(std::string_view base, std::string_view id, std::string_view channel) {
    while (base.ends_with('/')) base.remove_suffix(1);
    std::string url(base);
    url += "/v1/";
    url += id;
    url += "/";
    url += k_os;
    url += "/";
    url += k_arch;
    url += "/";
    url += k_version;
    url += "/";
    url += channel;
    return url;
}

std::optional<Available> offer_of(const Manifest& manifest) {
    // The version is compared first, so an entry for this platform does not matter unless the
    // manifest is newer than this build.
    if (!newer(manifest.version, k_version)) return std::nullopt;
    const auto it = manifest.platforms.find(std::string(k_platform));
    if (it == manifest.platforms.end()) return std::nullopt;
    return Available{manifest.version, manifest.notes, manifest.pub_date, it->second.url, it->second.signature};
}

Result<std::optional<Available>> check(std::string_view base, std::string_view id, std::string_view channel) {
    const std::string url = check_url(base, id, channel);
    // The finished address is tested, not the base alone, and before the client is called, so a
    // refused one sends nothing.
    if (!allowed_url(url)) return fail(ErrorKind::invalid, "refusing to ask " + url);
    hail::HttpCall call;
    call.url = url;
    call.max_body = k_manifest_max;
    call.truncate = true;
    auto answer = hail::https_agent(k_check_time_out_secs).call(call);
    if (!answer) return std::unexpected(answer.error().error);
    if (answer->status >= 400)
        return fail(ErrorKind::unavailable, "the update server answered with status " + std::to_string(answer->status));
    // 204 has to be taken out before parsing, as its empty body is not JSON. Other statuses below
    // 400 go on to the parser.
    if (answer->status == 204) return std::optional<Available>();
    const Manifest manifest = TRY(parse_manifest(answer->body));
    return offer_of(manifest);
}

Result<std::optional<Available>> check_and_keep(const std::filesystem::path& folder, std::string_view base,
                                                std::string_view channel) {
    const std::string salt = Tray::salt_of(folder);
    // A clock that cannot be read counts as 0, which makes the id that of 1970-01-01 rather than
    // failing the check.
    const std::string id = install_id(salt, utc_date(now_secs().value_or(0)));
    const auto result = TRY(check(base, id, channel));
    const auto lock = TRY(Tray::Lock::take(folder));
    // Loaded afresh under the lock, so that what another holder saved during the request is kept.
    // The lock lives until the return, past the save.
    Tray tray = Tray::load(folder);
    tray.checked = now_secs().value_or(0);
    // None is stored as well, so an earlier offer is cleared once the server has nothing new.
    tray.available = result;
    TRY(Tray::save(tray, folder));
    return result;
}

}  // namespace tarnwick::release
