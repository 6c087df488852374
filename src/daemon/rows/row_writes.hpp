#pragma once
// The one path by which this device adds a row to a space: to its row log
// or to one of its shelves (a table, a session's own store, a frame's
// store), live or on disk. The path chooses who the row is written as,
// signs the rows that must be signed (reserved keys, ".signed" tables, chat
// tables outside two-person chats), appends, brings a live space's roster
// and settings in line after a reserved row, and touches the space. It
// checks no roles: callers decide beforehand who may write what.
//
// Any thread; blocking (the disk, the vault for the signer). A live
// space's store is held locked across the append and its flush only; a
// space that is not live is appended through the one shared handle of its
// log, so concurrent writers there take their turns too.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/devices/devices.hpp"
#include "model/space.hpp"
#include "store/shelf.hpp"
#include "store/store.hpp"
#include "substrate/capability.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Writes a row for the person or, for a row that is not reserved, as the
// author given. On a device removed from the person's devices, rows under
// "door/" and "me/" (but "me/removed/") of the home are passed over
// silently.
Result<void> write_row_as(Daemon& d, std::string_view address, std::string_view key,
                          std::optional<std::string_view> value, std::optional<std::string_view> author);
Result<void> write_row(Daemon& d, std::string_view address, std::string_view key,
                       std::optional<std::string_view> value);
// Writes exactly as asked: this writer, signed by this signer when given.
Result<void> put_row(Daemon& d, std::string_view address, std::string_view key, std::optional<std::string_view> value,
                     std::string_view writer, const std::optional<Signer>& signer);
// Appends to the shelf's store, the live one or the one on disk, and
// touches the space after a successful append.
Result<void> put_shelved_as(Daemon& d, std::string_view address, const door::Shelf& shelf, std::string_view key,
                            std::optional<std::string_view> value, std::string_view writer,
                            const store::Signer& sign, std::optional<std::string_view> delegation);
Result<void> put_shelved(Daemon& d, std::string_view address, const door::Shelf& shelf, std::string_view key,
                         std::optional<std::string_view> value, std::string_view writer, const store::Signer& sign);
// A row signed with the space's own record key (the 32-byte secret),
// written as "owner:did:dht:<space>"; tells "spaces".
Result<void> put_owner_row(Daemon& d, std::string_view address, std::string_view key,
                           const hail::CapabilityKey& secret, std::optional<std::string_view> value);

// Whether a writer may change a path under a folder linked into the space:
// only the person who linked it in ("only the person who linked this in
// changes it"). The person is the identity of a "member:" or "owner:"
// writer, or this device's person for "owner:local"; any other writer is
// refused.
Result<void> may_write_path(Daemon& d, std::string_view address, std::string_view path, std::string_view writer);
// The same over the space's linked folders as the caller read them.
Result<void> may_write_path(Daemon& d, const space::Links& links, std::string_view path, std::string_view writer);

// A folder or file on this machine named by the owner, resolved.
struct KeeperPath {
    std::filesystem::path path;  // canonical
    std::filesystem::file_status status;
};
// "a path on this machine is absolute", "nothing at <path>", or "that is
// this profile's own data" for anything inside the profile folder, also
// through a symbolic link; "that folder holds this profile's own data" for
// a folder around the profile or the data root.
Result<KeeperPath> keeper_path(Daemon& d, std::string_view path);

}  // namespace tarnwick::daemon
