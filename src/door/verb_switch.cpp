#include "door/gate.hpp"
#include "door/own_verbs.hpp"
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
        default: return not_served(asked.verb);
    }
}

}  // namespace tarnwick::door
