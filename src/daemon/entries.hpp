#pragma once
// Entries a person brings into a space from this computer: a folder of
// this computer's disk connected into the space as a symbolic link with
// its "link/" row, and an existing connection pointed at another place.
//
// Blocking (the disk, the row log): call on the blocking pool.

#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

// Connects the folder at `path` (a path on this computer) into the space
// under `name`, else under the folder's own last name; gives the entry's
// name. "you only read ..." for a copy this device only reads; "only a
// folder can be connected; copy a file in"; the refusals of `keeper_path`,
// the entry name rule and `name_free`. The link is taken away again when
// its row cannot be written.
Result<std::string> link_in(Daemon& d, std::string_view address, std::string_view path,
                            const std::optional<std::string>& name);

// Copies the file or folder at `path` (a path on this computer) into the
// space under `name`, else under its own last name; gives the entry's name.
// A space this device only reads is refused ("you only read ..."), and so
// is a folder holding the space itself; links inside a copied folder are
// passed over. A failed copy removes what it made.
Result<std::string> copy_in(Daemon& d, std::string_view address, std::string_view path,
                            const std::optional<std::string>& name);

// Removes the entry `name` from the space folder (a connection loses only
// its symbolic link), then its "link/" row and its publish rows. "you only
// read ...", the entry name rule, the linker rule of `may_write_path`,
// "nothing at <place on disk>".
Result<void> drop_entry(Daemon& d, std::string_view address, std::string_view name);

// Gives the entry `from` the name `to`: the symbolic link of a connection
// moves itself, its "link/" row is deleted and written again under the new
// name, and its publish rows move along. "you only read ...", the entry
// name rule for both names, the linker rule, "nothing called <from>",
// `name_free` for the new name (the entry itself occupies its own name).
Result<void> rename_entry(Daemon& d, std::string_view address, std::string_view from, std::string_view to);

// Points the connection at the space path `name` at `path` on this
// computer. The new link is made beside the old one under a temporary name
// and renamed over it, so that a failure leaves the old link in place.
// "bad path", "only a link can be re-linked", the refusals of
// `keeper_path`.
Result<void> relink_entry(Daemon& d, std::string_view address, std::string_view name, std::string_view path);

}  // namespace tarnwick::daemon

namespace tarnwick::daemon {

// Shows a file or folder of the space (a path of its own, checked) in the
// desktop's file manager, as `show_on_disk` of desktop_show.hpp does: it
// waits for neither the file manager nor xdg-open.
Result<void> show_on_disk(Daemon& d, std::string_view address, std::string_view wire_path);

}  // namespace tarnwick::daemon
