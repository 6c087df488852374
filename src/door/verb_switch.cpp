#include "door/gate.hpp"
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
        default: return not_served(asked.verb);
    }
}

}  // namespace tarnwick::door
