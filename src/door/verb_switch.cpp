#include "door/gate.hpp"

namespace tarnwick::door {

// Verbs whose subsystems are not part of this build answer 501 with their
// name; each is replaced by its handler as that subsystem arrives.
Reply answer(Asked& asked) {
    switch (asked.verb.code()) {
        default: return not_served(asked.verb);
    }
}

}  // namespace tarnwick::door
