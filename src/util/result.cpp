/*
 * Maps each error kind to a string literal, so the caller never frees it.
 */
#include "util/result.hpp"

namespace tarnwick {

const char* to_string(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::invalid: return "invalid";
        case ErrorKind::not_found: return "not_found";
        case ErrorKind::conflict: return "conflict";
        case ErrorKind::forbidden: return "forbidden";
        case ErrorKind::too_large: return "too_large";
        case ErrorKind::io: return "io";
        case ErrorKind::corrupt: return "corrupt";
        case ErrorKind::unavailable: return "unavailable";
        case ErrorKind::internal: return "internal";
    }
    // Reached only by a value that is no enumerator; without a `default`, compilers can warn of a
    // forgotten kind.
    return "internal";
}

}  // namespace tarnwick
