/*
 * Keeps at most one live link in a slot and carries it from opening, through keeps and visitors'
 * tries, to its close. The slot's mutex guards the link, and it is never held while the relay is
 * asked, since an answer can take seconds; functions that ask midway must look at the slot again
 * afterwards. The functions taking a LiveLinks get the time and the wire as arguments, and the
 * livelink_ functions fill these in from the daemon. A new link's target is settled by
 * livelink_target before the slot is touched.
 */
#include "daemon/live_links.hpp"

#include <future>

#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/pointers.hpp"
#include "daemon/published/published.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/identity_mark.hpp"
#include "model/pairing_links.hpp"
#include "rows/published.hpp"
#include "rows/row_readers.hpp"
#include "substrate/relay.hpp"
#include "substrate/text.hpp"
#include "util/encoding.hpp"

namespace tarnwick::daemon {

namespace {

constexpr std::string_view k_no_link = "no live link stands by that id";

// Needs a link in the slot and the mutex held. A link exactly slot.window old still counts as
// kept.
bool lapsed(const LiveLinks& slot, LiveInstant now) { return now - slot.link->clock > slot.window; }

ordered_json closed_answer(bool closed) { return ordered_json{{"closed", closed}}; }

// Asking for 0 handles is the close question. Its answer is ignored, so a relay that stays silent
// does not stop the close.
void tell_closed(const std::optional<LiveWireAt>& wire) {
    if (wire && wire->ask) (void)wire->ask(0);
}

}  // namespace

// Clears out a lapsed link, then returns with the mutex locked. The lock is let go in between for
// the close question, so another thread may have filled or emptied the slot by then, and callers
// must check it after this returns.
std::unique_lock<std::mutex> guard_live(LiveLinks& slot, const LiveSide& side) {
    std::optional<LiveLink> taken;
    {
        const std::lock_guard lock(slot.mutex);
        if (slot.link && lapsed(slot, side.now)) {
            taken = std::move(slot.link);
            // Moving out of an optional leaves it engaged, so the reset is what empties the slot.
            slot.link.reset();
        }
    }
    if (taken) tell_closed(side.wire);
    return std::unique_lock(slot.mutex);
}

Result<ordered_json> open_live(LiveLinks& slot, const LiveSide& side, std::string target, std::string word) {
    if (!side.wire || !side.wire->ask)
        return std::unexpected(livelink::refuse(503, "This computer is on no relay, so it has no live link."));
    // The handle is asked for before the slot is locked, so a refusal leaves the link held so far
    // in place.
    auto handle = side.wire->ask(1);
    if (!handle || handle->empty())
        return std::unexpected(livelink::refuse(503, "The relay this computer is on can't make live links yet."));
    LiveLink link;
    link.shown.id = hail::random_hex(8);
    link.shown.handle = std::move(*handle);
    link.shown.reflector = side.wire->host;
    link.shown.url = std::move(target);
    link.word = std::move(word);
    link.clock = side.now;
    link.key = hail::LiveKey::generate();
    // Made now because the link is moved into the slot below.
    ordered_json listing = livelink::listed(link.shown);
    auto lock = guard_live(slot, side);
    slot.link = std::move(link);  // a link held before goes without a close question
    return listing;
}

Result<ordered_json> keep_live(LiveLinks& slot, const LiveSide& side, std::string_view id) {
    {
        auto lock = guard_live(slot, side);
        if (!slot.link || slot.link->shown.id != id) return std::unexpected(livelink::refuse(404, std::string(k_no_link)));
        // The clock is renewed before the relay is asked, so a slow answer cannot let the link
        // lapse meanwhile.
        slot.link->clock = side.now;
    }
    std::optional<std::string> handle;
    if (side.wire && side.wire->ask) handle = side.wire->ask(1);
    const std::lock_guard lock(slot.mutex);
    // The link may have been closed or replaced while the lock was free, and a new handle must not
    // land on another link.
    if (!slot.link || slot.link->shown.id != id) return std::unexpected(livelink::refuse(404, std::string(k_no_link)));
    // Without a fresh handle the old one stays and the keep still succeeds.
    if (handle && !handle->empty()) slot.link->shown.handle = std::move(*handle);
    return livelink::listed(slot.link->shown);
}

// A lapsed link that still sits in the slot under this id counts as closed too. An unknown id
// answers false and asks the relay nothing.
ordered_json close_live(LiveLinks& slot, const LiveSide& side, std::string_view id) {
    std::optional<LiveLink> taken;
    {
        const std::lock_guard lock(slot.mutex);
        if (slot.link && slot.link->shown.id == id) {
            taken = std::move(slot.link);
            slot.link.reset();
        }
    }
    if (taken) tell_closed(side.wire);
    return closed_answer(taken.has_value());
}

// Answers one visitor message under the slot's mutex, so tries are judged one at a time. The
// callback shown runs under that mutex as well and must not use the slot. The caller keeps
// last_try for each visitor, and closed is set only when this call ended the link.
std::string reply_live(LiveLinks& slot, std::string_view handle, std::string_view body,
                       std::optional<LiveInstant>& last_try, LiveInstant now,
                       const std::function<Shown()>& shown, bool& closed) {
    const livelink::VisitorMessage message = livelink::read_visitor(body);
    const std::lock_guard lock(slot.mutex);
    // A lapsed link answers as gone but is left in the slot for guard_live or a close to take out,
    // since the relay cannot be asked under the lock.
    if (!slot.link || hail::live::fold(handle) != hail::live::fold(slot.link->shown.handle) || lapsed(slot, now))
        return livelink::gone_answer();
    LiveLink& link = *slot.link;
    if (std::holds_alternative<livelink::Hello>(message)) return livelink::hello_answer(link.key.public_key);
    const auto* attempt = std::get_if<livelink::Try>(&message);
    if (!attempt) return livelink::gone_answer();
    // A try that comes too early leaves last_try alone, so the pause runs from the last counted
    // one. With tries at 0, 2 and 3 seconds, the second is told to wait and the third is judged.
    if (last_try && now - *last_try < livelink::k_pause) return livelink::wait_answer();
    last_try = now;
    const auto key = hail::LiveKey::shared(link.key, attempt->pk, link.key.public_key, attempt->pk);
    const auto label = as_bytes(hail::live::k_label);
    const auto opened = key.open(attempt->box, label);
    // A box that does not open reads as an empty word and counts as a wrong try. It cannot match,
    // since livelink_open takes only words of at least 3 characters.
    const std::string word = opened ? livelink::word_in(as_text(*opened)) : std::string();
    if (livelink::same_word(word, link.word)) {
        link.shown.given += 1;
        const Shown who = shown ? shown() : Shown{};
        const std::string answer = livelink::sealed_answer(who.mark, who.name, link.shown.url);
        const auto sealed = key.seal(as_bytes(answer), label);
        if (!sealed) return livelink::gone_answer();
        return livelink::right_answer(*sealed);
    }
    link.wrong += 1;
    // The 999th wrong word is still answered as wrong; the 1000th empties the slot. The relay is
    // not asked here, and closed lets the caller do that once the lock is gone.
    if (link.wrong >= livelink::k_wrong_limit) {
        slot.link.reset();
        closed = true;
        return livelink::gone_answer();
    }
    return livelink::wrong_answer();
}

void close_all_live(LiveLinks& slot, const std::optional<LiveWireAt>& wire) {
    std::optional<LiveLink> taken;
    {
        const std::lock_guard lock(slot.mutex);
        taken = std::move(slot.link);
        slot.link.reset();
    }
    if (taken) tell_closed(wire);
}

std::optional<LiveWireAt> livelink_wire(Daemon& d) {
    const auto instance = running_door(d);
    if (!instance) return std::nullopt;
    const auto link = instance->link.copy();
    if (!link) return std::nullopt;
    LiveWireAt out;
    out.host = link->host();
    out.ask = [wire = link->live_wire()](std::uint8_t n) -> std::optional<std::string> {
        // The promise is shared with the callback because an answer may arrive after the wait
        // below has given up and this call has returned.
        auto answered = std::make_shared<std::promise<std::optional<std::string>>>();
        auto got = answered->get_future();
        // The wire answers within its own wait (2n + 1 s), none on time-out;
        // a link that ends meanwhile may never answer, so the wait is bounded here too.
        wire.ask(n, [answered](std::optional<std::string> handle) { answered->set_value(std::move(handle)); });
        // This allows one second more than the wire's own wait: 2 seconds for a close question and
        // 4 for one handle.
        if (got.wait_for(std::chrono::seconds(2 * n + 2)) != std::future_status::ready) return std::nullopt;
        return got.get();
    };
    return out;
}

namespace {

LiveSide side_of(Daemon& d) { return LiveSide{livelink_wire(d), d.env().steady_now()}; }

}  // namespace

Result<ordered_json> livelink_open(Daemon& d, std::string_view address, std::string_view body) {
    auto asked = livelink::read_open(body);
    // The word is checked first, so a bad one is refused before the space's records are read or
    // the relay is asked.
    if (!livelink::word_fits(asked.word))
        return std::unexpected(livelink::refuse(400, "The word is 3 to 32 characters."));
    auto target = TRY(livelink_target(d, address, asked.url));
    return open_live(d.live_links(), side_of(d), std::move(target), std::move(asked.word));
}

Result<ordered_json> livelink_keep(Daemon& d, std::string_view id) {
    return livelink_keep_at(d, id, d.env().steady_now());
}

Result<ordered_json> livelink_keep_at(Daemon& d, std::string_view id, LiveInstant now) {
    return keep_live(d.live_links(), LiveSide{livelink_wire(d), now}, id);
}

ordered_json livelink_close(Daemon& d, std::string_view id) { return close_live(d.live_links(), side_of(d), id); }

std::string livelink_reply(Daemon& d, std::string_view handle, std::string_view body,
                           std::optional<LiveInstant>& last_try, bool& closed) {
    const auto shown = [&d] {
        const std::string did = d.user_did();
        return Shown{mark::of_did(did), d.display().name};
    };
    return reply_live(d.live_links(), handle, body, last_try, d.env().steady_now(), shown, closed);
}

void livelink_close_all(Daemon& d) { close_all_live(d.live_links(), livelink_wire(d)); }

// Asks the close question without looking at the slot, for a link that reply_live has already
// removed.
void livelink_closed(Daemon& d) { tell_closed(livelink_wire(d)); }

// Decides whether the asked link may be shared and gives the full web address for it. A profile
// link must be the person's own and public; any other needs the space to be found and the link to
// match something it shares.
Result<std::string> livelink_target(Daemon& d, std::string_view address, std::string_view url) {
    const std::string plain = pairing::plain_link(url);
    const std::string base = pairing::stage();
    const auto web = [&](const std::string& fragment) {
        // Where publishing is not allowed, the link points at this daemon's own address instead of
        // the stage.
        if (hail::relay::publish_allowed()) return pairing::stage_link(base, fragment);
        return "http://" + d.addr().text() + "/v/" + fragment;
    };
    const auto link = TRY(livelink::read_fragment(livelink::fragment_of(plain)));
    if (link.profile) {
        if ("did:dht:" + link.address != d.user_did())
            return std::unexpected(livelink::refuse(403, "only your own profile can be shared this way"));
        if (!public_profile(d)) return std::unexpected(livelink::refuse(403, "Your profile is private."));
        return web("#p=" + link.address);
    }
    auto kept = space(d, address);
    if (!kept) return std::unexpected(livelink::refuse(404, kept.error().message));
    const json links = links_published_in(d, address, kept->record);
    // A link to the space as a whole passes if it is the open space's own link, or if its key is
    // that of the published file tree. Otherwise it goes on to published_match like any other
    // link.
    if (link.address == address && link.path.empty()) {
        const std::string asked = "#" + link.address + ":" + link.key;
        if (kept->record.tier == space::Tier::open) {
            const auto own = link_fragment(d, address);
            if (own && *own == asked) return web(asked);
        }
        const auto tree = links.find("files/");
        if (tree != links.end() && tree->is_object()) {
            const auto key = tree->find("key");
            const std::string tree_key = key != tree->end() && key->is_string() ? key->get<std::string>() : "";
            if (tree_key == link.key) return web(asked);
        }
    }
    if (auto matched = livelink::published_match(links, link)) return web(*matched);
    return std::unexpected(livelink::refuse(403, "Publish it first."));
}

}  // namespace tarnwick::daemon
