#include "door/gate.hpp"
#include "door/key_verbs.hpp"
#include "door/own_verbs.hpp"
#include "door/person_verbs.hpp"
#include "door/rows_verbs.hpp"

namespace tarnwick::door {

// Verbs whose subsystems are not part of this build answer 501 with their
// name; each is replaced by its handler as that subsystem arrives.
Reply answer(Asked& asked) {
    using policy::Verb;
    switch (asked.verb.code()) {
        case Verb::GET:
        case Verb::PUT_PART:
        case Verb::PUT:
        case Verb::PATCH: return verb_path(asked);
        case Verb::KV_GET:
        case Verb::KV_LIST:
        case Verb::KV_QUERY: return verb_kv_read(asked);
        case Verb::KV_WATCH: return verb_kv_watch(asked);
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
        default: return not_served(asked.verb);
    }
}

}  // namespace tarnwick::door
