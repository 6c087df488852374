/*
 * Writes and opens a recovery file. The export gathers the private lists, copies the vault's rows
 * and the seed under the vault's lock as hex, puts all of it in one payload, seals that under the
 * passphrase and notes the backup in the keeper. The restore goes the other way: it opens and
 * checks the payload, closes the spaces, installs the seed with the carried rows, then raises the
 * spaces marked online. Rows and lists share one map in the payload, so their names must not
 * clash.
 */
#include "daemon/backups/recovery.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>

#include "daemon/backups/backups.hpp"
#include "daemon/daemon.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/keeper.hpp"
#include "model/listing.hpp"
#include "substrate/capability.hpp"
#include "substrate/text.hpp"
#include "util/utf8.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

// Two lowercase digits for each byte, high half first: 0x3f becomes "3f". The digits go straight
// into a SecretBytes of the final size, so the hex of a key is at no point held in a plain string
// here.
SecretBytes secret_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char k_digits[] = "0123456789abcdef";
    SecretBytes out(bytes.size() * 2);
    auto to = out.mut();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        to[2 * i] = static_cast<std::uint8_t>(k_digits[bytes[i] >> 4]);
        to[2 * i + 1] = static_cast<std::uint8_t>(k_digits[bytes[i] & 0x0f]);
    }
    return out;
}

// ---- the recovery lists ----

// An object of the values keyed by their text member `field`; values
// without it are skipped, the later of two with one key stays.
json keyed_by(const std::vector<json>& values, std::string_view field) {
    json out = json::object();
    for (const auto& value : values) {
        if (!value.is_object()) continue;
        const auto key = value.find(field);
        if (key == value.end() || !key->is_string()) continue;
        out[key->get<std::string>()] = value;
    }
    return out;
}

// Maps each `did` to its `since`. An entry with a missing member, a `did` that is not text or a
// negative or fractional `since` is skipped; the later of two with one `did` stays.
json following_list(const std::vector<json>& values) {
    json out = json::object();
    for (const auto& value : values) {
        if (!value.is_object()) continue;
        const auto did = value.find("did");
        const auto since = value.find("since");
        if (did == value.end() || !did->is_string() || since == value.end() || !since->is_number_unsigned())
            continue;
        out[did->get<std::string>()] = since->get<std::uint64_t>();
    }
    return out;
}

json rows_list(Daemon& d, std::string_view prefix) {
    json out = json::object();
    for (auto& row : me_rows(d, prefix)) {
        // The prefix is cut off by length below, so a key without it would lose other characters:
        // "me/invite/a1" is carried as "a1".
        if (!row.key.starts_with(prefix)) continue;
        out[row.key.substr(prefix.size())] = std::move(row.value);
    }
    return out;
}

// The eleven lists by their names in the vault, in the order they are read.
std::vector<std::pair<std::string, json>> recovery_lists(Daemon& d) {
    std::vector<std::pair<std::string, json>> lists;
    lists.emplace_back("following", following_list(me_entries(d, "me/follow/")));
    // An array, unlike the other lists: contacts are carried as they come, with no key member
    // needed and none dropped as a duplicate.
    json book = json::array();
    for (auto& value : me_entries(d, "me/contact/")) book.push_back(std::move(value));
    lists.emplace_back("book", std::move(book));
    lists.emplace_back("knocks", keyed_by(me_entries(d, "me/knock/"), "from"));
    lists.emplace_back("invitations", keyed_by(me_entries(d, "me/asked/"), "address"));
    lists.emplace_back("mail", keyed_by(me_entries(d, "me/mail/"), "id"));
    lists.emplace_back("outbox", keyed_by(me_entries(d, "me/outbox/"), "id"));
    lists.emplace_back("blocked", keyed_by(me_entries(d, "me/block/"), "did"));
    lists.emplace_back("bookmarks", keyed_by(me_entries(d, "me/bookmark/"), "id"));
    lists.emplace_back("invites", rows_list(d, "me/invite/"));
    lists.emplace_back("invites_spent", rows_list(d, "me/spent/"));
    lists.emplace_back("invites_taken", rows_list(d, "me/taken/"));
    return lists;
}

// Every space here is an empty home without sessions.
bool nothing_of_its_own(Daemon& d) {
    for (const auto& own : spaces(d)) {
        if (!own.record.home || !own.record.sessions.empty()) return false;
        // One entry at the top level of the folder is enough to make the home count as in use.
        if (!space::list_level(own.folder, d.env()).empty()) return false;
    }
    return true;
}

}  // namespace

ordered_json RestoreReport::serialize() const {
    ordered_json out = ordered_json::object();
    out["promoted"] = promoted;
    out["without_files"] = without_files;
    out["user_did"] = user_did;
    return out;
}

std::optional<std::uint8_t> seal_work_factor(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // Three digits at most keep the value under 1000, so it cannot overflow before the check
    // against 255. "+18" gives 18 and "007" gives 7; "256", "0018" and "++5" give none.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    unsigned value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

Result<Bytes> export_seal(Daemon& d, std::string_view passphrase) {
    if (utf8_count(passphrase) < k_passphrase_chars) return fail(ErrorKind::invalid, std::string(k_short_passphrase));
    // Taken before anything is read, so the keeper's note is not dated later than a change the
    // file may have missed. `created` in the payload is a separate, later reading.
    const std::uint64_t started = d.env().now_ms() / 1000;
    seal::SealPayload payload;
    payload.user_did = d.user_did();
    const auto lists = recovery_lists(d);
    std::vector<std::string> space_keys;
    {
        std::lock_guard lock(d.vault_lock());
        const auto& seed = d.vault().seed();
        if (!seed) return fail(ErrorKind::conflict, std::string(k_no_identity));
        // `device` and `door_cert` stay with this device; `seed` travels in its own field,
        // `seed_hex`.
        for (const auto& [name, value] : d.vault().rows_but({"device", "door_cert", "seed"}))
            payload.vault.insert_or_assign(name, secret_hex(value.view()));
        payload.seed_hex = secret_hex(seed->bytes().view());
    }
    for (const auto& [name, list] : lists) {
        const std::string text = to_compact(list);
        // Comes after the rows, so a list replaces a vault row of the same name.
        payload.vault.insert_or_assign(name, secret_hex(as_bytes(text)));
    }
    // Only the names of the space keys are collected, for the keeper's note; their values stay in
    // the payload.
    for (const auto& [name, hex] : payload.vault)
        if (name.starts_with("space_key/")) space_keys.push_back(name);
    payload.created = d.env().now_ms() / 1000;
    const SecretBytes plain = payload.to_json();
    const char* setting = std::getenv(std::string(k_work_factor_setting).c_str());
    // A setting that is absent or does not parse becomes none and does not fail the export; the
    // choice is then left to `seal_with`.
    const auto factor = seal_work_factor(setting ? std::optional<std::string>(setting) : std::nullopt);
    auto sealed = seal::seal_with(passphrase, plain.view(), factor);
    if (!sealed) return std::unexpected(Error(sealed.error()));
    TRY(edit_keeper(d, [&](keeper::Keeper& k) { k.backup = keeper::Backup{started, space_keys}; }));
    return std::move(*sealed);
}

Result<RestoreReport> restore_seal(Daemon& d, std::string_view passphrase, std::string_view sealed, Env& vault_env) {
    if (!nothing_of_its_own(d)) return fail(ErrorKind::conflict, std::string(k_own_spaces));
    auto plain = seal::open(passphrase, as_bytes(sealed));
    if (!plain) return std::unexpected(Error(plain.error()));
    const auto payload = TRY(seal::SealPayload::parse(as_text(plain->view())));
    const auto carried = TRY(carried_identity(payload));
    const hail::Seed seed(carried.seed.view());

    // Noted before each close, while `announced` can still tell which spaces were up; only these
    // are raised again if the install fails.
    std::vector<std::string> were_open;
    for (const auto& own : spaces(d)) {
        if (announced(d, own.address)) were_open.push_back(own.address);
        (void)close(d, own.address);
    }
    if (auto installed = d.install_seed_with(seed, carried.rows, vault_env); !installed) {
        // Results are dropped here so that the caller gets the install's error, not one from
        // reopening.
        for (const auto& address : were_open) (void)open_announcing(d, address, OpenMode::background);
        return std::unexpected(std::move(installed.error()));
    }

    RestoreReport report;
    for (const auto& own : spaces(d)) {
        // Goes by the record, not by `were_open`: a space marked online that was not announced
        // before is tried too. One that does not come up is reported and does not fail the
        // restore.
        if (!own.record.online) continue;
        if (open_announcing(d, own.address, OpenMode::background))
            report.promoted.push_back(own.address);
        else
            report.without_files.push_back(own.address);
    }
    tell_my_devices(d);
    report.user_did = payload.user_did;
    return report;
}

Result<RestoreReport> restore_seal(Daemon& d, std::string_view passphrase, std::string_view sealed) {
    return restore_seal(d, passphrase, sealed, Env::system());
}

Result<std::string> handwritten_identity(Daemon& d) {
    std::lock_guard lock(d.vault_lock());
    // A reference into the vault, so the lock is held until the text is made from it.
    const auto& seed = d.vault().seed();
    if (!seed) return fail(ErrorKind::conflict, std::string(k_no_identity));
    return hail::base32::handwritten(seed->bytes().view());
}

}  // namespace tarnwick::daemon
