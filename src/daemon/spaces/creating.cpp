// Making spaces and the home.

#include "daemon/spaces/creating.hpp"

#include <algorithm>
#include <mutex>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/space_edits.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/views.hpp"
#include "daemon/ways/ways.hpp"
#include "frames/settle.hpp"
#include "model/keeper.hpp"
#include "model/space_folders.hpp"
#include "util/log.hpp"
#include "vault/vault.hpp"
#include "vault/vault_names.hpp"

namespace tarnwick::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_control_room = "control_room";

// What a space being made has so far, taken back whole when the making
// fails before the space is live: a `space.json` left behind would be
// opened as a real space at the next start.
class Making {
public:
    // Built only after `new_index` has stored the space key, so from its first moment there is
    // something to take back.
    Making(Daemon& d, std::uint64_t index) : d_(d), index_(index) {}
    ~Making() {
        if (kept_) return;
        const std::string index = std::to_string(index_);
        // A making that failed before its folder existed has only vault rows to undo. Errors are
        // passed over, since a destructor has nobody to return them to.
        if (folder_) (void)space::remove(d_.dir(), *folder_, d_.env());
        std::lock_guard lock(d_.vault_lock());
        (void)d_.vault().delete_row("space_key/" + index);
        (void)d_.vault().delete_row("cap/" + index);
        // With the keys gone, an address remembered for this index must not answer for a later
        // space that is given the same number.
        d_.forget_space_address(index_);
    }
    // A copy would run the undoing a second time, possibly on a space that the other one had kept.
    Making(const Making&) = delete;
    Making& operator=(const Making&) = delete;

    void made(fs::path folder) { folder_ = std::move(folder); }
    void keep() { kept_ = true; }

private:
    Daemon& d_;
    std::uint64_t index_;
    std::optional<fs::path> folder_;
    bool kept_ = false;
};

// Steps 2 to 7 of a new space: index, folder, record saved, capability.
// The record and its folder; nothing of it stays when a step fails.
struct Made {
    fs::path folder;
    space::Space record;
    std::string address;
};
// `shape` sets the caller's fields before the first save, so the record never stands on disk
// without its home or chat marks. `making` belongs to the caller because the undoing must outlast
// this function; after a success it is always filled, so callers use it unchecked.
template <class Shape>
Result<Made> make_space(Daemon& d, std::string_view under, const std::string& name, std::optional<Making>& making,
                        Shape shape) {
    const std::uint64_t index = TRY(new_index(d));
    making.emplace(d, index);
    fs::path folder = TRY(space::fresh_dir_in(d.dir(), under, name, d.env()));
    // Told before the record is saved, so that a failed save takes the folder away as well.
    making->made(folder);
    space::Space record = space::Space::make(index, name, d.env());
    shape(record);
    TRY(record.save(folder, d.env()));
    // Called for its effect: it mints and stores the key under "cap/<index>". The key itself is
    // not needed here, only its error.
    TRY(capability_of(d, index));
    std::string address = TRY(address_of_index(d, index));
    return Made{std::move(folder), std::move(record), std::move(address)};
}

bool library_has(Daemon& d, std::string_view id) {
    auto info = d.env().info(d.dir() / "frames" / std::string(id) / "frame.json", Follow::links);
    return info && info->kind == FileKind::file;
}

// The default tools the library has, in their order.
std::vector<std::string> default_tools(Daemon& d) {
    // A tool the library lacks is left out and the order is kept: with only `assistant` and
    // `table_editor` there, the result is `table_editor`, `assistant`.
    std::vector<std::string> out;
    for (const auto id : k_default_tools)
        if (library_has(d, id)) out.emplace_back(id);
    return out;
}

}  // namespace

Result<std::uint64_t> new_index(Daemon& d) {
    std::uint64_t index = 0;
    {
        std::lock_guard lock(d.vault_lock());
        index = TRY(space::next_index(vault::VaultNames(d.vault()), d.dir(), d.env()));
    }
    const hail::CapabilityKey key = hail::CapabilityKey::generate();
    {
        std::lock_guard lock(d.vault_lock());
        TRY(d.vault().put("space_key/" + std::to_string(index), key.bytes().view()));
    }
    // An earlier space may have left its address remembered under this index; the new key calls
    // for a fresh one.
    d.forget_space_address(index);
    return index;
}

Result<ordered_json> create_space_as(Daemon& d, std::string_view name, const std::optional<ChatPart>& chat) {
    // Checked before an index is taken, so a refused name leaves no trace in the vault or on disk.
    const std::string trimmed = TRY(space::check_name(name));
    std::optional<Making> making;
    auto made = make_space(d, chat ? space::k_chats : space::k_spaces, trimmed, making,
                           [&](space::Space& record) {
                               if (chat) {
                                   record.chat = chat->chat;
                                   record.with = chat->with;
                               }
                               // Without a default for "space" the record keeps the renderer it
                               // was made with.
                               if (auto renderer = default_of(d, "space")) record.renderer = std::move(*renderer);
                               record.online = true;
                           });
    // Returning here destroys `making`, which removes whatever the failed step left.
    if (!made) return std::unexpected(made.error());
    auto opened = open_announcing(d, made->address, OpenMode::background);
    // A space that is live stays, opened or not: it is served already.
    if (opened || live_space(d, made->address)) making->keep();
    return opened;
}

// Can be called again at any time: each part is looked for first and made only when missing, so a
// call that ended halfway is completed by the next.
Result<ordered_json> ensure_home(Daemon& d) {
    std::optional<KeptSpace> found;
    std::string address;
    if (auto own = home(d)) {
        found = KeptSpace{std::move(own->folder), std::move(own->record)};
        address = std::move(own->address);
    } else {
        if (home_is_elsewhere(d))
            return fail(ErrorKind::conflict, "this device serves a copy of the person's home and makes none");
        std::optional<Making> making;
        auto made = make_space(d, space::k_spaces, "Home", making, [](space::Space& record) {
            record.online = true;
            record.home = true;
            record.tier = space::Tier::own;
        });
        if (!made) return std::unexpected(made.error());
        // Kept without being opened, unlike in `create_space_as`: its record and both keys are
        // stored by now, and a failure further down must not remove the home.
        making->keep();
        library::settle(d.dir());  // an old `_library` placement, now that a home exists
        found = KeptSpace{std::move(made->folder), std::move(made->record)};
        address = std::move(made->address);
    }
    const bool has_room = std::any_of(found->record.sessions.begin(), found->record.sessions.end(),
                                      [](const space::Session& s) { return s.frame == k_control_room; });
    // A missing control room is only logged, since the home works without it; the next call finds
    // it still missing and tries again.
    if (!has_room)
        if (auto added = add_session(d, address, k_control_room, "Control room"); !added)
            diag("home", "the control room is not on this device: " + added.error().message);
    // Asks whether a list exists, not whether it holds anything: a person who emptied theirs does
    // not get the defaults back. When the library has none of the defaults nothing is written, so
    // a later call can still fill them in.
    if (!d.keeper().tools) {
        if (auto tools = default_tools(d); !tools.empty()) {
            TRY(edit_keeper(d, [&tools](keeper::Keeper& person) { person.tools = tools; }));
        }
    }
    if (auto view = info_of(d, address)) return view;
    return info(d, found->folder, found->record);
}

Result<fs::path> space_folder_of(const ordered_json& info) {
    auto dir = info.find("dir");
    if (dir == info.end() || !dir->is_string()) return fail(ErrorKind::invalid, "a space's view names no folder");
    return fs::path(dir->get<std::string>());
}

Result<void> reopen(Daemon& d, std::string_view address) {
    // A failed close ends it here, and the space is not opened a second time.
    TRY(close(d, address));
    TRY(open_announcing(d, address, OpenMode::background));
    return {};
}

}  // namespace tarnwick::daemon
