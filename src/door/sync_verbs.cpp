/*
 * Handles the requests that tell a door a copy has changed, compare two copies, pass a signed push
 * along, serve a session's own files, and point or run frames. Each handler gets what the gate
 * worked out in Asked and answers with a Reply; whatever concerns the whole daemon goes through a
 * weak link taken anew per request, so a handler must have an answer for when it is gone. A
 * forwarded push is parsed, checked, noted against repeats and only then delivered, and that order
 * must hold.
 */
#include "door/sync_verbs.hpp"

#include "door/pick_verbs.hpp"

#include <algorithm>

#include "door/rows_verbs.hpp"
#include "door/run_folder_verb.hpp"
#include "door/signers.hpp"
#include "door/sync_exchange.hpp"
#include "model/folder_names.hpp"
#include "model/space_paths.hpp"
#include "store/own_files.hpp"
#include "store/shelf.hpp"

namespace tarnwick::door {

namespace {

using policy::Verb;

inline constexpr std::string_view k_not_managed = "this space is not managed here";

Reply empty(std::uint16_t status) { return Reply::text(status, ""); }

// Empty when the line has fewer than two words, so a missing path goes through the same path check
// as an empty one.
std::string_view second_word(const Asked& a) {
    return a.line.words.size() > 1 ? a.line.words[1] : std::string_view{};
}

// Judges by the daemon's owner list, where verb_sync_level uses the access state's; a request
// without a person is no keeper.
bool keeper(const Asked& a, DaemonLink& link) {
    if (!a.person) return false;
    auto owners = link.owner_dids();
    return std::ranges::find(owners, *a.person) != owners.end();
}

// Takes the smaller from the larger because both are unsigned: 5 and 8 give 3, where 5 - 8 would
// wrap to a huge number.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// The checks a forwarded push passes before anyone is told of it.
bool push_allowed(const Asked& a, const store::Op& op, std::string_view author, bool presence, bool push) {
    // The role is that of the op's author, not of whoever carried the op here.
    auto role = a.live.access->role_of(author);
    if (!role) return false;
    // The window reaches both ways, so an op stamped too far ahead is refused like one that is too
    // old.
    if (distance(op.hlc, a.live.access->env().now_ms()) > k_fresh_window_ms) return false;
    // Presence passes with any role. Anything else must be a table's "~push" from an author above
    // viewer, so an op on an ordinary row is refused whatever the role.
    if (!presence && !(push && role->role > roles::Role::viewer)) return false;
    // The caller later reads the value without testing it, so an op that has none must stop here.
    // A value of 16,384 bytes passes, one of 16,385 does not.
    if (!op.value || op.value->size() > k_push_max) return false;
    // Comes after the cheaper tests; it also guarantees the signature that the caller hands to
    // mark_push.
    return op.sig && op.verify(a.live.address);
}

}  // namespace

bool deliver_push(const LiveSpace& live, const Shelf& shelf, std::string_view sender, std::string_view text) {
    std::shared_ptr<RowStore> store;
    if (const auto* data = std::get_if<Shelf::FrameData>(&shelf.value)) {
        auto link = live.daemon.lock();
        auto folder = live.frame_named(data->session);
        if (!link || !folder) return false;
        auto opened = link->frame_store_at(*folder, false);
        // The first test catches a failed open, the second an open that yielded no store.
        if (!opened || !*opened) return false;
        store = *opened;
    } else {
        store = live.shelf_open(shelf);
    }
    if (!store) return false;
    // One guard covers both the count and the push, so no other holder of it comes between them.
    auto held = store->lock();
    if (held->listeners() == 0) return false;
    held->push_from("member:" + std::string(sender), text, sender);
    return true;
}

// Reads neither words nor body: the space's address is all that is passed on. With no daemon to
// tell, the answer is still 200.
Reply verb_sync_nudge(Asked& a) {
    auto link = a.live.daemon.lock();
    if (!link) return empty(200);
    link->nudged(a.live.address);
    if (link->on_demand(a.live.address)) link->tell_pages(a.live.address, "tables");
    return empty(200);
}

Reply verb_sync_level(Asked& a) {
    auto link = a.live.daemon.lock();
    if (!link) return Reply::text(503, std::string(k_not_managed));
    // The own stores count only for an owner listed in the access state:
    // nobody else exchanges them, and their mark would say when they change.
    const auto owners = a.live.access->owners.get();
    const bool own = a.person && std::ranges::find(owners, *a.person) != owners.end();
    auto mark = link->level_mark(a.live.address, a.live.folder, own);
    if (!mark) return Reply::text(500, mark.error().message);
    // The marks are compared as text for equality only, with no notion of older or newer. The
    // current mark goes back either way.
    const bool level = a.first_word == *mark;
    if (level && a.person) note_reached(a.live);
    return Reply::json(200, json{{"level", level}, {"mark", *mark}});
}

// Answers 200 when someone was told or the push is a repeat, and 204 when it was valid but nobody
// was listening.
Reply verb_push_fwd(Asked& a) {
    auto read = store::read_op(a.body);
    if (!read) return Reply::text(400, "a forwarded push is its signed op");
    const store::Op& op = *read;
    auto [shelf, within] = shelf_of(std::nullopt, op.key);
    auto author = roles::author_did(op.writer);
    if (!author) return Reply::text(400, "a push names its author");
    const bool presence = op.key == k_here_key;
    const bool push = std::holds_alternative<Shelf::Table>(shelf.value) && within == "~push";
    if (!push_allowed(a, op, *author, presence, push))
        return Reply::text(403, "that push is not one its author may send here");
    // Noted only after push_allowed, so a refused op takes no place in the table. A repeat ends
    // here and is not told twice.
    switch (a.live.access->mark_push(*op.sig, op.hlc, *author)) {
        case Access::PushMark::seen: return empty(200);
        // A full table cannot tell a repeat from a new push: nobody is told,
        // and the sender hears so rather than a delivery.
        case Access::PushMark::full: return Reply::text(409, std::string(k_push_sent));
        case Access::PushMark::author_full: return Reply::text(429, std::string(k_push_slow));
        case Access::PushMark::fresh: break;
    }
    bool reached = false;
    if (presence) {
        reached = a.live.access->here.say(*author, signer_of(op), *op.value);
    } else {
        reached = deliver_push(a.live, shelf, *author, *op.value);
        // Runs whether or not the push reached a listener here.
        if (auto link = a.live.daemon.lock()) link->door_watched(a.live.address, *author, op.key);
    }
    return empty(reached ? 200 : 204);
}

Reply verb_here_watch(Asked& a) {
    auto watched = a.live.access->here.watch();
    return Reply{Reply::Watch{.backlog = std::move(watched.present),
                              .match_prefix = std::string(k_here_key),
                              .shown_prefix = {},
                              .push_frame = std::nullopt,
                              .watching = nullptr,
                              .feed = std::move(watched.feed)}};
}

Reply verb_page_error(Asked& a) {
    if (!a.named_session) return Reply::text(400, "a page error names its frame (f:)");
    // A line without an s word has nothing to be counted under and gets the same 429.
    if (!a.line.s || !a.live.access->page_errors.take(*a.line.s, 20, 1))
        return Reply::text(429, "too many page errors; slow down");
    if (auto link = a.live.daemon.lock()) link->page_error(a.live.address, a.named_session->id, a.body);
    return empty(200);
}

Reply verb_own_file(Asked& a) {
    const std::string session = unwire_key(a.first_word);
    auto path = store::ownfiles::path_ok(unwire_key(second_word(a)));
    if (!space::session_id_ok(session) || !path) return Reply::text(400, "OWN.FILE <session> <path>");
    // The session is looked up for the asking person, before its store is opened.
    if (!session_of(a.live, session, a.person))
        return Reply::text(403, "a session's own state is its person's devices' alone");
    auto opened = a.live.shelf(Shelf{Shelf::Own{session}});
    if (!opened) return Reply::text(500, opened.error().message);
    // Held until the file is read or taken, so the rows that name it stay put meanwhile.
    auto held = (*opened)->lock();
    if (a.verb == Verb::OWN_FILE) {
        auto bytes = store::ownfiles::read_named(*held, a.live.folder, session, *path);
        if (!bytes) return Reply::text(404, "not here as it is named");
        return Reply::bytes(200, "application/octet-stream", std::string(bytes->begin(), bytes->end()));
    }
    auto taken = store::ownfiles::take(*held, a.live.folder, session, *path, as_bytes(a.body));
    if (!taken) return Reply::text(500, taken.error().message);
    // Taking can succeed as a call and still decline the bytes: that is 409, while a failure is
    // 500.
    if (!*taken) return Reply::text(409, "not the file as it is named");
    return empty(200);
}

Reply verb_post(Asked& a) {
    const std::string_view w = a.first_word;
    // The chooser, moves and starting a frame are the views' handlers, not in
    // this build; the file and frame paths route as PUT does.
    if (w == "/frames") return verb_post_frames(a);
    if (chooser_path(w)) return pick_request(a);
    if (w == "/move") return move_request(a);
    return verb_path(a);
}

Reply verb_frame_open(Asked& a) {
    if (a.named_session && !a.live.draws(a.named_session->id))
        return Reply::text(403, "a frame does not choose what it is handed");
    const std::string_view id = a.first_word;
    // An id that cleaning would alter is refused, not quietly changed into another one.
    if (id.empty() || remix::safe_folder_name(id) != id) return Reply::text(400, "FRAME.OPEN <id> [<path>]");
    auto link = a.live.daemon.lock();
    if (!link) return Reply::text(503, std::string(k_not_managed));
    // Stays unset without a second word, which the daemon can tell from a given path.
    std::optional<std::string> path;
    if (a.line.words.size() > 1) path = unwire_key(a.line.words[1]);
    if (auto pointed = link->set_session_open(a.live.address, id, path); !pointed)
        return Reply::text(400, pointed.error().message);
    return Reply::text(200, "ok");
}

Reply verb_session_run(Asked& a) {
    auto link = a.live.daemon.lock();
    if (!link) return Reply::text(503, std::string(k_not_managed));
    // Needs the link for the owner list, so a missing daemon answers 503 before ownership is
    // judged.
    if (!keeper(a, *link)) return Reply::text(403, "a frame of yours is run here by a device of yours");
    const std::string id(a.first_word);
    if (auto ran = link->run_here(a.live.address, id); !ran) return Reply::text(400, ran.error().message);
    return Reply::json(200, json{{"id", id}});
}

}  // namespace tarnwick::door
