#pragma once
// Live links carried by a reflector: the daemon's one live-link slot, the
// owner's open, keep and close of it, the guard that closes a link left
// unkept, the answers to visitors who came through the reflector's bridge,
// and what a link text may share of a space (also the owner's pointers).
//
// The slot's mutex is never held across a question to the reflector: open,
// keep, close and the guard let it go before asking and take it again
// after. A visitor's reply holds it for one message. Blocking callers only
// (door requests, the bridge's blocking pool, the stop).

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/live_link_rules.hpp"
#include "substrate/live.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::daemon {

class Daemon;

using LiveInstant = std::chrono::steady_clock::time_point;

// The one link, in memory only; its key's secret is wiped with it.
struct LiveLink {
    livelink::Listing shown;  // id, handle, reflector, url, given
    std::string word;
    LiveInstant clock;
    hail::LiveKey key;
    std::uint32_t wrong = 0;
};

struct LiveLinks {
    LiveLinks() = default;
    explicit LiveLinks(std::chrono::seconds window) : window(window) {}

    std::mutex mutex;
    std::optional<LiveLink> link;
    // How long a link lives past its opening or last keep; shorter only
    // for a test that watches a link lapse (`live_window`).
    std::chrono::seconds window = livelink::k_window;
};

// The reflector's live-slot question as the running door's link asks it:
// 1 opens or holds the slot (a handle, or none within 3 s), 0 closes it
// (waited on at most 1 s); and the reflector's host name.
struct LiveWireAt {
    std::function<std::optional<std::string>(std::uint8_t n)> ask;
    std::string host;
};

// What the slot's steps need apart from the slot: the wire (none without a
// running door on a reflector), the present instant and, for a visitor's
// right word, what the sealed answer names.
struct LiveSide {
    std::optional<LiveWireAt> wire;
    LiveInstant now;
};
struct Shown {
    std::string mark;
    std::string name;
};

// The slot's steps. `target` is the link as it may be shared (already
// resolved). Refusals carry their status (`livelink::status_of`).
Result<ordered_json> open_live(LiveLinks& slot, const LiveSide& side, std::string target, std::string word);
Result<ordered_json> keep_live(LiveLinks& slot, const LiveSide& side, std::string_view id);
ordered_json close_live(LiveLinks& slot, const LiveSide& side, std::string_view id);
// The slot locked, after closing (and telling the reflector of) a link
// left unkept past its window.
std::unique_lock<std::mutex> guard_live(LiveLinks& slot, const LiveSide& side);
// One visitor message for the handle asked; `last_try` is the visitor's
// own, `closed` set when this reply closed the link (the caller then asks
// the reflector to close the slot).
std::string reply_live(LiveLinks& slot, std::string_view handle, std::string_view body,
                       std::optional<LiveInstant>& last_try, LiveInstant now,
                       const std::function<Shown()>& shown, bool& closed);
// Takes the link out and, when there was one, tells the reflector.
void close_all_live(LiveLinks& slot, const std::optional<LiveWireAt>& wire);

// The same for this daemon: its slot, the running door's wire, its clock.
std::optional<LiveWireAt> livelink_wire(Daemon& d);
Result<ordered_json> livelink_open(Daemon& d, std::string_view address, std::string_view body);
Result<ordered_json> livelink_keep(Daemon& d, std::string_view id);
Result<ordered_json> livelink_keep_at(Daemon& d, std::string_view id, LiveInstant now);
ordered_json livelink_close(Daemon& d, std::string_view id);
std::string livelink_reply(Daemon& d, std::string_view handle, std::string_view body,
                           std::optional<LiveInstant>& last_try, bool& closed);
// At the stop: the held link closed and the reflector told.
void livelink_close_all(Daemon& d);
// The close question alone, once a visitor's reply closed the link.
void livelink_closed(Daemon& d);

// The shareable web link of the thing of the space at `address` that
// `url` names, or the refusal (status and sentence) the person sees.
Result<std::string> livelink_target(Daemon& d, std::string_view address, std::string_view url);

}  // namespace tarnwick::daemon
