/*
 * Writing goes down a chain in which each function settles one more choice: `write_row_as` picks
 * the writer and the signer, `put_row` splits the key into shelf and row and builds the signing
 * callback, and `put_shelved_as` finds the store, appends and waits for the flush. `put_owner_row`
 * joins at `put_row` with a key of its own. An error stops the chain, so the live roster and the
 * touch follow only a stored row. `may_write_path` and `keeper_path` stand apart: they write
 * nothing, and the chain does not call them.
 */
#include "daemon/rows/row_writes.hpp"

#include <system_error>

#include "daemon/daemon.hpp"
#include "daemon/data_root.hpp"
#include "daemon/feed.hpp"
#include "daemon/rows/members.hpp"
#include "daemon/rows/row_views.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "door/live_space.hpp"
#include "door/shared_flush.hpp"
#include "model/roles.hpp"
#include "model/row_auth.hpp"
#include "model/space.hpp"
#include "rows/row_auth.hpp"
#include "util/files.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_not_yours = "only the person who linked this in changes it";

// Points into the shelf given, so the result lives no longer than that shelf; null for a shelf
// that is not a table.
const std::string* table_of(const door::Shelf& shelf) {
    const auto* table = std::get_if<door::Shelf::Table>(&shelf.value);
    return table ? &table->name : nullptr;
}

// Whether the row must carry a signature.
bool signs(Daemon& d, std::string_view address, std::string_view key) {
    // The key alone settles most cases; only a row of a chat table costs the look-up of the space.
    if (roles::is_reserved(key)) return true;
    const auto [shelf, row] = door::shelf_of(std::nullopt, key);
    const std::string* table = table_of(shelf);
    if (!table) return false;
    if (roles::signed_row_author(*table, row)) return true;
    if (!roles::chat_row_author(*table, row)) return false;
    // A chat table's rows go unsigned only inside a two-person chat space.
    auto kept = space_any(d, address);
    // A space that is not found counts as no two-person chat, so its row is signed.
    return !kept || !kept->record.chat;
}

// Rows a device removed from the person's devices no longer writes into
// the home: its door and the person's own rows, but the note of its removal.
bool passed_over(Daemon& d, std::string_view address, std::string_view key) {
    if (!d.removed()) return false;
    if (!key.starts_with("door/") && !(key.starts_with("me/") && !key.starts_with("me/removed/"))) return false;
    auto home = home_address(d);
    // Without a known home nothing matches, and the row is written as usual.
    return home && *home == address;
}

}  // namespace

Result<void> write_row_as(Daemon& d, std::string_view address, std::string_view key,
                          std::optional<std::string_view> value, std::optional<std::string_view> author) {
    // Success here means nothing was stored: a caller cannot take it as proof that the row exists.
    if (passed_over(d, address, key)) return {};
    // The author is a whole writer string, prefix included, and is used as given; for a reserved
    // key it is dropped in favour of the person.
    const std::string writer =
        author && !roles::is_reserved(key) ? std::string(*author) : "owner:" + d.user_did();
    std::optional<Signer> signer;
    // The qualified name is needed, since the local optional hides the function.
    if (signs(d, address, key)) signer = daemon::signer(d);
    return put_row(d, address, key, value, writer, signer);
}

Result<void> write_row(Daemon& d, std::string_view address, std::string_view key,
                       std::optional<std::string_view> value) {
    return write_row_as(d, address, key, value, std::nullopt);
}

Result<void> put_row(Daemon& d, std::string_view address, std::string_view key, std::optional<std::string_view> value,
                     std::string_view writer, const std::optional<Signer>& signer) {
    const auto [shelf, row] = door::shelf_of(std::nullopt, key);
    store::Signer sign;
    std::optional<std::string> delegation;
    if (signer) {
        const std::string* table = table_of(shelf);
        // The callback owns copies of the scope, the table's name and the key. Inside it `key` is
        // the signing key, not the row's.
        sign = [scope = std::string(address), table = table ? std::optional<std::string>(*table) : std::nullopt,
                key = signer->key](const store::OpRef& op) {
            // A table's row is signed under its space-wide key, so that it
            // verifies the same wherever the table travels.
            if (table) return roles::sign_row(key, scope, roles::chat_named(*table, op));
            return roles::sign_row(key, scope, op);
        };
        delegation = signer->delegation;
    }
    TRY(put_shelved_as(d, address, shelf, row, value, writer, sign, delegation));
    // Applied under the full key, not the shelf's `row`, and only once the row is stored; a space
    // that is not live has nothing to bring in line.
    if (roles::is_reserved(key))
        if (auto live = live_space(d, address)) apply_row(d, *live, key);
    return {};
}

Result<void> put_shelved_as(Daemon& d, std::string_view address, const door::Shelf& shelf, std::string_view key,
                            std::optional<std::string_view> value, std::string_view writer,
                            const store::Signer& sign, std::optional<std::string_view> delegation) {
    std::shared_ptr<RowStore> store;
    if (auto live = live_space(d, address)) store = TRY(live->shelf(shelf));
    else store = TRY(store_on_disk(d, address, shelf));
    // The flush is waited for with the store let go, shared with the
    // writers that came meanwhile; the touch follows only a durable row.
    auto written = door::write_flushed_apart(*store, [&](store::Store& rows) {
        return rows.put_signed_as(writer, key, value, sign, delegation, store::Flush::later);
    });
    if (!written) return std::unexpected(written.error().to_error());
    touch(d, address);
    return {};
}

Result<void> put_shelved(Daemon& d, std::string_view address, const door::Shelf& shelf, std::string_view key,
                         std::optional<std::string_view> value, std::string_view writer, const store::Signer& sign) {
    return put_shelved_as(d, address, shelf, key, value, writer, sign, std::nullopt);
}

// Goes past `write_row_as`, so neither this device's signer nor the passing over on a removed
// device applies.
Result<void> put_owner_row(Daemon& d, std::string_view address, std::string_view key,
                           const hail::CapabilityKey& secret, std::optional<std::string_view> value) {
    const std::string did = "did:dht:" + std::string(address);
    const Signer own{did, std::nullopt, hail::SigningKey(secret.bytes().view()), {}};
    TRY(put_row(d, address, key, value, "owner:" + did, own));
    tell_changed(d, "spaces", std::nullopt);
    return {};
}

// Reads the links on each call; a caller with many paths can read them once and use the overload
// below.
Result<void> may_write_path(Daemon& d, std::string_view address, std::string_view path, std::string_view writer) {
    return may_write_path(d, links_of(d, address), path, writer);
}

Result<void> may_write_path(Daemon& d, const space::Links& links, std::string_view path, std::string_view writer) {
    const auto over = space::link_over(links, path);
    // Outside linked folders this check lets any writer through, a frame too.
    if (!over) return {};
    std::string_view acting;
    std::string person;
    if (writer.starts_with("member:")) {
        acting = writer.substr(7);
    } else if (writer == "owner:local") {
        // Tested before the general "owner:" form, which would take "local" for an identity.
        // `person` keeps the text alive that `acting` views.
        person = d.user_did();
        acting = person;
    } else if (writer.starts_with("owner:")) {
        acting = writer.substr(6);
    } else {
        // A frame, or a writer form this check does not know, never speaks
        // for the person who linked the folder in.
        return fail(ErrorKind::forbidden, std::string(k_not_yours));
    }
    // Both sides are trimmed alike, so a difference the trimming removes does not refuse the
    // person who linked the folder.
    if (roles::trim_identity(acting) != roles::trim_identity(over->second.linked_by))
        return fail(ErrorKind::forbidden, std::string(k_not_yours));
    return {};
}

Result<KeeperPath> keeper_path(Daemon& d, std::string_view path) {
    const fs::path given{std::string(path)};
    if (!given.is_absolute()) return fail(ErrorKind::invalid, "a path on this machine is absolute");
    std::error_code ec;
    // Resolving first lets the checks below compare real locations, with links and ".." gone; it
    // also means the path must exist already.
    const fs::path canonical = fs::canonical(given, ec);
    if (ec) return fail(ErrorKind::not_found, "nothing at " + std::string(path));
    // The narrower folder comes first, for the more exact message. With the root at /data and the
    // profile at /data/a, /data/a/x is "this profile's own data" and /data/b is "this program's
    // own data".
    if (const fs::path profile = fs::canonical(d.dir(), ec); !ec && path_holds(profile, canonical))
        return fail(ErrorKind::forbidden, "that is this profile's own data");
    // Beside this profile lie the others, with their vaults and keys.
    if (const fs::path root = fs::canonical(own_data_of(d.dir()), ec); !ec && path_holds(root, canonical))
        return fail(ErrorKind::forbidden, "that is this program's own data");
    // A folder around the data would bring the vault and the other
    // profiles in with it.
    if (const fs::path root = fs::canonical(own_data_of(d.dir()), ec); !ec && path_holds(canonical, root))
        return fail(ErrorKind::invalid, "that folder holds this profile's own data");
    // Covers a profile that resolves to a place outside the data root, which the test before would
    // not notice.
    if (const fs::path profile = fs::canonical(d.dir(), ec); !ec && path_holds(canonical, profile))
        return fail(ErrorKind::invalid, "that folder holds this profile's own data");
    const fs::file_status status = fs::status(canonical, ec);
    if (ec) return fail(ErrorKind::io, canonical.string() + ": " + ec.message());
    return KeeperPath{canonical, status};
}

}  // namespace tarnwick::daemon
