/*
 * Runs one sync pass: served spaces are scanned and their changes passed on, then the replicas are
 * exchanged one after another, then come the home's rows, the chats with someone online, and the
 * sweeps. A step that fails is at most said and the pass goes on, so one bad space does not keep
 * the others from their turn. Whether a copy is exchanged follows from its quiet note and the time
 * of its last exchange, by rules that take the clock as an argument.
 */
#include "daemon/sync/pass.hpp"

#include <algorithm>
#include <vector>

#include "daemon/caches.hpp"
#include "daemon/chats/chats.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/published/published.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/space_edits.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sweeps.hpp"
#include "daemon/sync/exchange_cards.hpp"
#include "daemon/sync/level_mark.hpp"
#include "daemon/sync/loop.hpp"
#include "daemon/sync/room.hpp"
#include "daemon/sync/scan.hpp"
#include "daemon/sync/touched.hpp"
#include "daemon/sync/ways.hpp"
#include "daemon/ways/ways.hpp"
#include "model/space_folders.hpp"
#include "util/log.hpp"

namespace tarnwick::daemon {
namespace {

namespace sync = store::sync;

// A step's failure is said.
void say_failed(const Result<void>& done, std::string_view area, std::string_view before = {}) {
    if (!done)
        diag(area, std::string(before) + done.error().message);
}

// A space whose published records were last signed a republish period
// ago signs them all again.
void republish_lapsed(Daemon& d, const std::string& address) {
    if (!d.caches().fresh.contains(address)) apply_published(d, address, Force::yes);
}

void served_spaces(Daemon& d) {
    for (const auto& own : spaces(d)) {
        // Trial spaces and spaces not being served are neither scanned nor signed again, but still
        // get the call at the end of the loop.
        if (!own.record.trial && live_space(d, own.address)) {
            const auto logged = scan_space(d, own.address);
            if (!logged) {
                diag("scan " + own.address, logged.error().message);
            } else if (*logged > 0) {
                // Runs only when the scan logged something; an unchanged folder causes no exchange
                // or push from here.
                say_failed(touched(d, own.address, Exchange::yes, Push::yes), own.address, "touched: ");
            }
            republish_lapsed(d, own.address);
        }
        (void)stop_changed(d, own.address);
    }
}

// The record must carry a replica, which is read without a check; the caller tests for it.
void one_copy(Daemon& d, const std::filesystem::path& folder, const space::Space& record) {
    const std::string& address = record.replica->address;
    const bool chat = record.chat.has_value();
    const bool quiet = quiet_with(d, address, folder).has_value();
    // The time is read only for a quiet copy, since one that is not quiet is due whatever its last
    // exchange was.
    const std::uint64_t synced_at = quiet ? sync::State::synced_at_of(folder, d.env()) : 0;
    // Being paused skips the exchange alone; eviction and the upkeep of a served copy below still
    // run.
    if (exchange_due(quiet, synced_at, d.env().now_ms() / 1000) && !paused_copy(d, address)) {
        const auto done = exchange_once(d, address, true);
        if (const auto line = exchange_line(done.previous, done.outcome)) diag("sync " + address, *line);
    }
    evict_kept(d, address);
    (void)stop_changed(d, address);
    // Asked after the exchange and the eviction, so the steps below go by whether the copy is
    // served now, not when its turn began.
    const bool served = live_space(d, address) != nullptr;
    if (served && !chat) say_failed(refresh_record(d, address), "replica " + address, "record: ");
    if (served) republish_lapsed(d, address);
    if (served && !chat) (void)keep_findable_soon(d, address);
}

void chats_online(Daemon& d) {
    const auto online = online_contacts(d);
    if (!online || online->empty()) return;
    for (const auto& [folder, record] : space::every(d.dir(), d.env())) {
        if (!record.chat || record.with.empty()) continue;
        // One contact online is enough, also in a chat with several people.
        const bool someone = std::any_of(record.with.begin(), record.with.end(), [&](const std::string& who) {
            return std::find(online->begin(), online->end(), who) != online->end();
        });
        if (!someone) continue;
        std::string address;
        // A chat kept as a replica names its address in the record; otherwise the address is
        // looked up, and a chat without one is passed over.
        if (record.replica) {
            address = record.replica->address;
        } else if (auto own = address_of(d, record)) {
            address = std::move(*own);
        } else {
            continue;
        }
        // Looked up again: a chat left meanwhile is not exchanged.
        const auto now = space_any(d, address);
        if (!now || !now->record.chat) continue;
        if (auto done = chat_exchange(d, address); !done)
            diag("chat " + address, done.error().message);
    }
}

}  // namespace

bool exchange_due(bool quiet, std::uint64_t synced_at, std::uint64_t now) {
    if (!quiet) return true;
    const std::uint64_t age = now > synced_at ? now - synced_at : 0;
    // A last exchange that lies ahead of the clock gives age 0, so a quiet copy waits instead of
    // the subtraction wrapping to a huge age.
    return age >= k_quiet_exchange_secs;
}

std::optional<std::string> exchange_line(std::string_view previous, const Result<sync::Status>& outcome) {
    if (!outcome) {
        // A lasting failure is said once. If the outcomes are "timeout", "timeout", success,
        // success, the lines are "timeout", none, "answering again", none.
        if (outcome.error().message == previous) return std::nullopt;
        return outcome.error().message;
    }
    if (!previous.empty()) return std::string("answering again");
    return std::nullopt;
}

void sync_pass(Daemon& d) {
    // Needs a name, so that it lives until the pass returns and every mark made below shares one
    // answer about the home.
    const OnePassHome pass_home(d);
    announce_doors(d);
    say_failed(sync_me_rows(d), "me rows");
    end_stale_previews(d, now_secs(d));
    served_spaces(d);

    for (const auto& [folder, record] : space::replicas(d.dir(), d.env()))
        if (record.replica) one_copy(d, folder, record);

    // Asked only after the copies had their turn, so a home that became known during their
    // exchanges already counts in this pass.
    const auto home_at = home_address(d);
    const bool home_here = home(d).has_value();
    // For a home known by address but not held on this device; chats are exchanged only where the
    // home is held.
    if (home_at && !home_here) say_failed(apply_me_rows(d, *home_at), "me rows");
    if (home_here) chats_online(d);

    say_failed(sweep_cards(d), "cards");
    say_failed(sweep_staged(d), "staged uploads");
}

}  // namespace tarnwick::daemon
