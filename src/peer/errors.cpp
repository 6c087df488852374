/*
 * Builds the peer transport's errors and renders them as text and as a general ErrorKind. Each
 * factory fills just the fields its kind uses, and `own_text` reads the same ones back, so a new
 * kind needs a factory and a case in both switches. Staleness is a flag beside the kind: it
 * changes the texts, never the ErrorKind.
 */
#include "peer/errors.hpp"

namespace tarnwick::peer {
namespace {

constexpr const char* k_stale = "the kept connection had gone";

PeerError of(PeerError::Kind kind, std::string text) {
    PeerError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
}

std::string own_text(const PeerError& e) {
    using K = PeerError::Kind;
    switch (e.kind) {
        case K::other: return e.cause.message;
        case K::no_way: {
            if (e.ways.empty()) return "no way to hail";
            std::string out;
            for (const auto& [way, why] : e.ways) {
                // The separator goes before each way but the first: (a, x) and (b, y) give "a: x;
                // b: y".
                if (!out.empty()) out += "; ";
                out += way + ": " + why;
            }
            return out;
        }
        case K::refused: return "peer refused this identity: " + e.text;
        case K::unreachable: return "could not reach their Tarnwick (" + e.text + ")";
        case K::not_a_member: return "403: members only";
        case K::no_answer: return "no answer at " + e.text;
        case K::down: return e.text + " answered nobody within the last minute";
        case K::unserved: return "the door at " + e.text + " does not serve " + e.space;
    }
    // Every case above returns, so only a value outside the enumerators gets here.
    return e.cause.message;
}

}  // namespace

PeerError PeerError::no_way(std::vector<std::pair<std::string, std::string>> ways) {
    PeerError e;
    e.kind = Kind::no_way;
    e.ways = std::move(ways);
    return e;
}
PeerError PeerError::refused(std::string answer) { return of(Kind::refused, std::move(answer)); }
PeerError PeerError::unreachable(std::string reason) { return of(Kind::unreachable, std::move(reason)); }
PeerError PeerError::not_a_member() { return of(Kind::not_a_member, ""); }
PeerError PeerError::no_answer(std::string host) { return of(Kind::no_answer, std::move(host)); }
PeerError PeerError::down(std::string host) { return of(Kind::down, std::move(host)); }
PeerError PeerError::unserved(std::string door, std::string space) {
    PeerError e = of(Kind::unserved, std::move(door));
    e.space = std::move(space);
    return e;
}

PeerError PeerError::made_stale() && {
    stale = true;
    // `*this` is an lvalue even in an rvalue-qualified method; without the move the strings and
    // `ways` would be copied.
    return std::move(*this);
}

std::string PeerError::short_text() const { return stale ? k_stale : own_text(*this); }

// A stale `down("h")` reads "the kept connection had gone: h answered nobody within the last
// minute"; `short_text` stops before the colon.
std::string PeerError::message() const { return stale ? std::string(k_stale) + ": " + own_text(*this) : own_text(*this); }

ErrorKind PeerError::error_kind() const {
    switch (kind) {
        // The lower layer's own kind passes through, so an Error wrapped as `other` and converted
        // back keeps it.
        case Kind::other: return cause.kind;
        case Kind::refused:
        case Kind::not_a_member: return ErrorKind::forbidden;
        case Kind::unserved: return ErrorKind::not_found;
        case Kind::no_way:
        case Kind::unreachable:
        case Kind::no_answer:
        case Kind::down: return ErrorKind::unavailable;
    }
    return ErrorKind::unavailable;
}

}  // namespace tarnwick::peer
