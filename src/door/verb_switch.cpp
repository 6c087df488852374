/*
 * Hands each admitted request to the one handler for its verb and returns that handler's reply
 * unchanged. It keeps no state and checks nothing itself, so whatever depends on the asker must be
 * settled by the gate before or by the handler after. Verbs that share a handler arrive there with
 * the verb still in the request, for the handler to tell them apart.
 */
#include "door/gate.hpp"
#include "door/key_verbs.hpp"
#include "door/home_verbs.hpp"
#include "door/keeper_verbs.hpp"
#include "door/own_verbs.hpp"
#include "door/person_verbs.hpp"
#include "door/push_verb.hpp"
#include "door/row_writes.hpp"
#include "door/rows_verbs.hpp"
#include "door/snapshot_verbs.hpp"
#include "door/space_view.hpp"
#include "door/sync_exchange.hpp"
#include "door/sync_verbs.hpp"
#include "door/tree_verbs.hpp"
#include "door/view_verbs.hpp"

namespace tarnwick::door {

// Every verb the gate admits has its handler here.
Reply answer(Asked& asked) {
    using policy::Verb;
    // Stacked labels run down to the next return, so a case put inside a group without a return of
    // its own takes that group's handler.
    switch (asked.verb.code()) {
        case Verb::GET:
        case Verb::PUT_PART:
        case Verb::PUT:
        case Verb::PATCH: return verb_path(asked);
        case Verb::KV_GET:
        case Verb::KV_LIST:
        case Verb::KV_QUERY: return verb_kv_read(asked);
        case Verb::KV_WATCH: return verb_kv_watch(asked);
        case Verb::KV_PUT:
        case Verb::KV_DEL:
        case Verb::KV_ADD: return verb_kv_put(asked);
        case Verb::SYNC: return verb_sync(asked);
        case Verb::PUSH: return verb_push(asked);
        case Verb::ME: return verb_me(asked);
        case Verb::CAP_CURRENT: return verb_cap_current(asked);
        case Verb::DOOR_BACK: return verb_door_back(asked);
        case Verb::HELLO: return verb_hello(asked);
        case Verb::KEY_CURRENT: return verb_key_current(asked);
        case Verb::KEY_DATA:
        case Verb::KEY_RESTARTING: return verb_key_tap(asked);
        case Verb::SEAT: return verb_seat(asked);
        case Verb::LIBRARY: return verb_library(asked);
        case Verb::HAIL_BACK: return verb_hail_back(asked);
        case Verb::BOOK:
        case Verb::MEMBER:
        case Verb::FOLLOWING:
        case Verb::FOLLOW:
        case Verb::UNFOLLOW:
        case Verb::KNOCK_AT:
        case Verb::BOOKMARKS:
        case Verb::BOOKMARK:
        case Verb::UNBOOKMARK: return verb_keeper_list(asked);
        case Verb::WAITING:
        case Verb::ROOM:
        case Verb::DEVICE_STATUS: return verb_keeper_devices(asked);
        case Verb::JOIN_ASK: return verb_join_ask(asked);
        case Verb::CARD_PUT:
        case Verb::CARD_PHOTO:
        case Verb::CARD: return verb_card(asked);
        case Verb::PRESENCE:
        case Verb::FOLLOWED:
        case Verb::KNOCK:
        case Verb::MAIL_LEAVE:
        case Verb::CHAT_PUT:
        case Verb::CHAT_SYNC:
        case Verb::POINTER:
        case Verb::POINTERS:
        case Verb::INVITE_REDEEM:
        case Verb::INVITE_PEEK:
        case Verb::INVITE_LEAVE:
        case Verb::INVITE_ACCEPT:
        case Verb::INVITE_TAKE:
        case Verb::INVITE_TAKEN:
        case Verb::INVITE_WAIT:
        case Verb::INVITE_NEW: return verb_home(asked);
        // This verb and SYNC_LEVEL move no operations: one alerts the daemon, the other compares
        // marks. The exchange itself is SYNC's.
        case Verb::SYNC_NUDGE: return verb_sync_nudge(asked);
        case Verb::SYNC_LEVEL: return verb_sync_level(asked);
        // Unlike the other push verb's body, which its own handler reads, this one must be a
        // signed op, and its author need not be the asker.
        case Verb::PUSH_FWD: return verb_push_fwd(asked);
        case Verb::HERE_WATCH: return verb_here_watch(asked);
        case Verb::PAGE_ERROR: return verb_page_error(asked);
        case Verb::OWN_FILE:
        // The handler tests for OWN_FILE alone and treats anything else as a store, so a further
        // verb added to this pair would write.
        case Verb::OWN_PUT: return verb_own_file(asked);
        // Chooses by path and falls back to verb_path, so a POST to an ordinary path ends where
        // PUT does.
        case Verb::POST: return verb_post(asked);
        case Verb::DELETE: return verb_path(asked);
        case Verb::FRAME_OPEN: return verb_frame_open(asked);
        case Verb::SESSION_RUN: return verb_session_run(asked);
        case Verb::SNAPSHOTS:
        case Verb::SNAPSHOT_TAKE:
        case Verb::SNAPSHOT_RESTORE:
        case Verb::SNAPSHOT_DROP:
        case Verb::SNAPSHOT_VERSIONS:
        case Verb::LIVE_OPEN:
        case Verb::LIVE_KEEP:
        case Verb::LIVE_CLOSE: return verb_snapshot(asked);
        case Verb::TOOLS:
        case Verb::TOOL_OPEN: return verb_tools(asked);
        case Verb::FRAME_CARD:
        case Verb::MANIFEST:
        // Goes to the frame view's handler, not to verb_tree, though listed_files lives beside the
        // latter.
        case Verb::FILES:
        case Verb::SRC: return verb_frame_view(asked);
        case Verb::DEVICE_CLAIM: return verb_device_claim(asked);
        case Verb::OWNER: return verb_owner(asked);
        case Verb::SPACE: return verb_space(asked);
        case Verb::TREE: return verb_tree(asked);
        // A verb without a case ends here at run time; with a default present, the compiler's
        // usual switch warning does not report it.
        default: return no_handler(asked.verb);
    }
}

}  // namespace tarnwick::door
