#pragma once
// The errors of the peer transport that callers tell apart. A plain value,
// any thread, no locks.
//
// Every request to another device's door fails either with an error of the
// layers below (carried as `other`) or with one of the kinds here, which the
// sync engine, the tap and the people features test for: no way answered,
// the door refused us, nobody could be reached, the space is for members
// only; and the three of a WebTransport way: a host that did not answer, a
// host that answered nobody a short while ago, a door that does not serve
// the space. `stale` marks the failure of a kept connection, so that the
// request layer tries once more on a fresh one.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace tarnwick::peer {

struct PeerError {
    enum class Kind { other, no_way, refused, unreachable, not_a_member, no_answer, down, unserved };

    Kind kind = Kind::other;
    Error cause;       // other: the error itself
    std::string text;  // refused: the door's answer; unreachable: why; no_answer, down: the host; unserved: the door
    std::string space;  // unserved: the space the door does not serve
    std::vector<std::pair<std::string, std::string>> ways;  // no_way: (way, why) per way tried
    bool stale = false;  // the kept connection had gone

    PeerError() = default;
    PeerError(Error error) : cause(std::move(error)) {}  // NOLINT: every lower error is an `other` here

    static PeerError no_way(std::vector<std::pair<std::string, std::string>> ways);
    static PeerError refused(std::string answer);
    static PeerError unreachable(std::string reason);
    static PeerError not_a_member();
    static PeerError no_answer(std::string host);
    static PeerError down(std::string host);
    static PeerError unserved(std::string door, std::string space);
    // The same error, as the failure of a connection that was kept.
    PeerError made_stale() &&;

    bool is(Kind k) const { return kind == k; }
    // The text without the stale context ("the kept connection had gone"
    // when stale), and the whole text with it.
    std::string short_text() const;
    std::string message() const;
    ErrorKind error_kind() const;
    operator Error() const { return Error{error_kind(), message()}; }  // NOLINT: TRY across areas
};

template <class T>
using PeerResult = std::expected<T, PeerError>;

inline std::unexpected<PeerError> fail_peer(PeerError error) { return std::unexpected(std::move(error)); }

}  // namespace tarnwick::peer
