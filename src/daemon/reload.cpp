#include "daemon/reload.hpp"

#include "daemon/daemon.hpp"
#include "daemon/frames/frames.hpp"
#include "frames/settle.hpp"
#include "model/keeper.hpp"

namespace tarnwick::daemon {

void reload_from_disk(Daemon& d) {
    // A restored profile may still name frames by their old ids.
    renamed::bring_forward(d.dir());
    // Read before the lock is taken; swapped whole under it.
    d.replace_keeper(keeper::Keeper::load(d.dir(), d.env()));
    d.use_counts().reload();
    d.clear_own_card();
}

}  // namespace tarnwick::daemon
