/*
 * Reads, changes and writes the small update record of one folder. Text goes through read_tray,
 * which accepts or refuses the record as a whole; parse turns a refusal into defaults, and of_text
 * then drops an offer the running build has caught up with. salt_of and note_refused ask for the
 * lock first, then load, change and save. Keys read_tray does not know travel in carried and come
 * back out through text, which is also how a noted refusal is stored until public_view shows it.
 */
#include "release/tray.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "substrate/capability.hpp"
#include "tarnwick/version.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace tarnwick::release {
namespace {

namespace fs = std::filesystem;

// Each piece becomes its number, or -1 when it is empty, holds a non-digit or is too large for 64
// signed bits, so "1.2.0-rc.1" gives 1, 2, 0, -1, 1 and an empty text gives a single -1.
std::vector<std::int64_t> version_pieces(std::string_view text) {
    std::vector<std::int64_t> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find_first_of(".-+", start);
        std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (piece.starts_with('+')) piece.remove_prefix(1);
        std::int64_t value = -1;
        bool digits = !piece.empty();
        for (char c : piece) digits = digits && c >= '0' && c <= '9';
        if (digits) {
            const auto [at, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
            if (ec != std::errc() || at != piece.data() + piece.size()) value = -1;
        }
        out.push_back(value);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

// A text member, absent (or null) as `fallback`; none for another type.
std::optional<std::string> text_or(const json& object, const char* key, std::optional<std::string> fallback) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return fallback;
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// A fallback of none makes a key required, since text_or then answers none for an absent key as it
// does for a wrong type; notes and pub_date fall back to empty text and fail only on a wrong type.
std::optional<Available> offer_in(const json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto version = text_or(value, "version", std::nullopt);
    const auto notes = text_or(value, "notes", "");
    const auto pub_date = text_or(value, "pub_date", "");
    const auto url = text_or(value, "url", std::nullopt);
    const auto signature = text_or(value, "signature", std::nullopt);
    if (!version || !notes || !pub_date || !url || !signature) return std::nullopt;
    return Available{*version, *notes, *pub_date, *url, *signature};
}

// A name listed here is kept out of carried, so it needs its own branch in read_tray and its own
// line in Tray::text, or a save would lose it.
bool known_key(std::string_view key) {
    return key == "active" || key == "salt" || key == "check" || key == "checked" || key == "available";
}

std::optional<Tray> read_tray(std::string_view text) {
    auto value = parse_json(text);
    if (!value || !value->is_object()) return std::nullopt;
    Tray tray;
    for (const auto& [key, member] : value->items()) {
        if (!known_key(key)) {
            tray.carried.emplace(key, member);
            continue;
        }
        // Null leaves the member at its default instead of refusing the record.
        if (member.is_null()) continue;
        if (key == "active") {
            if (!member.is_string()) return std::nullopt;
            tray.active = member.get<std::string>();
        } else if (key == "salt") {
            if (!member.is_string()) return std::nullopt;
            tray.salt = member.get<std::string>();
        } else if (key == "check") {
            if (!member.is_boolean()) return std::nullopt;
            tray.check = member.get<bool>();
        } else if (key == "checked") {
            if (!member.is_number_unsigned()) return std::nullopt;
            tray.checked = member.get<std::uint64_t>();
        } else {
            tray.available = offer_in(member);
            if (!tray.available) return std::nullopt;
        }
    }
    return tray;
}

std::string fresh_salt() {
    // The key's bytes are wiped when it goes.
    const auto key = hail::CapabilityKey::generate();
    return hex_encode(ByteView(key.bytes().data(), k_salt_bytes));
}

}  // namespace

bool newer(std::string_view a, std::string_view b) {
    auto left = version_pieces(a);
    auto right = version_pieces(b);
    const std::size_t size = std::max(left.size(), right.size());
    // Padding makes "1.2" equal to "1.2.0", and puts "1.2.0" above "1.2.0-rc.1": at the fourth
    // piece 0 beats -1.
    left.resize(size, 0);
    right.resize(size, 0);
    for (std::size_t i = 0; i < size; ++i)
        if (left[i] != right[i]) return left[i] > right[i];
    return false;
}

std::optional<std::uint64_t> now_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A negative count cast to unsigned would read as a time far in the future.
    if (since.count() < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

ordered_json Available::to_json() const {
    ordered_json out = ordered_json::object();
    out["version"] = version;
    out["notes"] = notes;
    out["pub_date"] = pub_date;
    out["url"] = url;
    out["signature"] = signature;
    return out;
}

Result<Tray::Lock> Tray::Lock::take(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ErrorKind::io, "could not make " + folder.string() + ": " + ec.message());
    const fs::path path = folder / k_tray_lock;
    // Close-on-exec keeps a started program from inheriting the descriptor; an inherited copy
    // would hold the lock after this process closed its own.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(ErrorKind::io, "could not open " + path.string() + ": " + std::strerror(errno));
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        // The message is taken before close, which may change errno.
        const std::string why = std::strerror(errno);
        ::close(fd);
        return fail(ErrorKind::io, "could not lock " + path.string() + ": " + why);
    }
    return Lock(fd);
}

Tray::Lock::~Lock() {
    // Closing the descriptor releases the lock; a moved-from Lock holds -1 and closes nothing, and
    // the lock file stays on disk.
    if (fd_ >= 0) ::close(fd_);
}

Tray Tray::parse(std::string_view text) { return read_tray(text).value_or(Tray{}); }

Tray Tray::of_text(std::string_view text) {
    Tray tray = parse(text);
    // An equal version is dropped too, so an offer disappears at the first load by a build of that
    // version.
    if (tray.available && !newer(tray.available->version, k_version)) tray.available.reset();
    return tray;
}

Tray Tray::load(const fs::path& folder) {
    const auto text = read_file(folder / k_tray_file);
    if (!text) return {};
    return of_text(*text);
}

std::string Tray::text() const {
    ordered_json out = ordered_json::object();
    out["active"] = active.value_or("");
    out["salt"] = salt;
    out["check"] = check;
    out["checked"] = checked;
    if (available) out["available"] = available->to_json();
    // These come last and do not replace a known key, because read_tray never puts a known name in
    // carried.
    for (const auto& [key, value] : carried) out[key] = ordered_json(value);
    return to_pretty(out);
}

Result<void> Tray::save(const Tray& tray, const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ErrorKind::io, "could not make " + folder.string() + ": " + ec.message());
    return write_whole(folder / k_tray_file, tray.text());
}

std::string Tray::salt_of(const fs::path& folder) {
    auto lock = Lock::take(folder);  // without it the salt is still made; only a race could lose it
    // Loading after taking the lock lets a process that waited find the salt the first one saved,
    // rather than make a second.
    Tray tray = load(folder);
    if (tray.salt.size() >= k_salt_bytes) return tray.salt;
    tray.salt = fresh_salt();
    (void)save(tray, folder);
    return tray.salt;
}

bool Tray::due_at(std::optional<std::uint64_t> now, const std::optional<std::string>& switch_text) const {
    if (switch_text == "0") return false;
    if (switch_text != "1" && !check) return false;
    if (!now) return false;
    // A clock set back behind the last check counts as no time passed, where a plain subtraction
    // would wrap to a huge age. With checked at 100,000 a check is due from 182,800 on, and not at
    // 182,799.
    const std::uint64_t since = *now > checked ? *now - checked : 0;
    return since >= k_due_after_secs;
}

bool Tray::due() const {
    const char* value = std::getenv("TARNWICK1_UPDATE_CHECK");
    std::optional<std::string> text;
    if (value != nullptr) text = value;
    return due_at(now_secs(), text);
}

json Tray::public_view() const {
    json out = json::object();
    if (available) {
        json offer = json::object();
        offer["notes"] = available->notes;
        offer["pub_date"] = available->pub_date;
        offer["version"] = available->version;
        out["available"] = std::move(offer);
    } else {
        out["available"] = nullptr;
    }
    out["check"] = check;
    out["checked"] = checked;
    const auto refused = carried.find("refused");
    // The refusal comes from carried, whose values read_tray does not check, so its shape is
    // tested here before use. One for another version than the current offer is left out.
    if (available && refused != carried.end() && refused->second.is_object()) {
        const json& r = refused->second;
        if (r.value("version", json()) == available->version && r.contains("why") && r["why"].is_string())
            out["refused"] = {{"version", available->version}, {"why", r["why"]}};
    }
    return out;
}

Result<void> Tray::note_refused(const fs::path& folder, std::string_view version, std::string_view why) {
    // Without the lock nothing is written and the error goes back to the caller, unlike in
    // salt_of, which goes on.
    auto lock = TRY(Lock::take(folder));
    Tray tray = load(folder);
    tray.carried["refused"] = {{"version", std::string(version)}, {"why", std::string(why)}};
    return save(tray, folder);
}

}  // namespace tarnwick::release
