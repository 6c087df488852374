#pragma once
// Raising a space: the one place where a live space is built from a space
// kept here (its folder and record) and put into the live map, after which
// its rows and surroundings are brought in line: for the person's own
// spaces the settings rows, the record key and the secrets of published
// links; then the owner and door rows and the sessions, the link key, the
// row watcher, the mirrors, the set of doors and, for the home, the
// person's own rows.
//
// Blocking (the disk, the vault, frame starts): call on the blocking pool.
// Takes no per-space turn; the live map's mutex only for the insert; a live
// row store's lock only for a look-up, never into a row write (the write
// path takes it again). Only the seats' save and the row store fail a
// raise: every later failure is a line on standard error.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "model/space.hpp"
#include "substrate/capability.hpp"
#include "util/result.hpp"

namespace tarnwick::door {
struct FrameRun;
}

namespace tarnwick::daemon {

class Daemon;

// Whether a raised space is the person's own (a space of this profile, the
// trial space included) or a copy kept for someone else.
enum class Mine : bool { no = false, yes = true };

// Raises the space at `dir` as a live space served here under `tier`, with
// `cap` as its door key. Refuses an address that is live already ("<address>
// is live here already"): a second live space would leave the first one's
// frames running with nobody to stop them.
Result<void> raise(Daemon& d, std::string_view address, const std::filesystem::path& dir, space::Space record,
                   hail::CapabilityKey cap, space::Tier tier, Mine mine);

// The two sessions that draw a space: the drawer, and the built-in view
// kept beside another drawer.
struct Drawers {
    std::shared_ptr<door::FrameRun> drawer;
    std::shared_ptr<door::FrameRun> view;
};
// Starts a frame as a drawer: its run, or none.
using StartDrawer = std::function<std::shared_ptr<door::FrameRun>(std::string_view frame)>;
// The drawers of a record: its `layout_id`, else its `renderer`, else its
// built-in view ("home_cards" for the home, "space_fileview" otherwise);
// beside another drawer the built-in view; a layout that does not start
// gives way to the renderer, then to the keeper's default (`own_default`),
// and last to the built-in view itself.
Drawers pick_drawers(const space::Space& record, const StartDrawer& start,
                     const std::function<std::shared_ptr<door::FrameRun>()>& own_default);

// Writes the record's settings rows as the person when "settings/name"
// holds no value; the first refusal ends it.
Result<void> ensure_settings_rows(Daemon& d, std::string_view address, const space::Space& record);
// Gives each "publish/files/" and "publish/frames/" row of a link or
// members reach without a secret the fragment of a fresh key.
Result<void> ensure_publish_secrets(Daemon& d, std::string_view address);
// Writes "settings/owner" ({"did", "name"}, signed with the space's own
// key) when no valid owner row stands.
Result<void> ensure_owner_row(Daemon& d, std::string_view address, const space::Space& record);

}  // namespace tarnwick::daemon
