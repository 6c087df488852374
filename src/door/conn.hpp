#pragma once
// Serving one WebTransport connection for one served space: its visit, the
// link proof the requester gave on it, and one task per request stream that
// reads the request within its limits, settles the space and proof, hands
// it to `dispatch` and writes the reply (bytes, a file, or a watch).
//
// Callback-driven on the transport's threads; `dispatch` runs through
// `run_blocking`, since a verb may open stores and files.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "door/live_space.hpp"
#include "door/reply.hpp"
#include "door/request_budget.hpp"
#include "net/transport.hpp"

namespace boost::asio {
class io_context;
}

namespace tarnwick::door {

inline constexpr std::chrono::seconds k_read_within{10};

struct ConnSetup {
    std::string asked;  // the address the session asked for
    std::shared_ptr<const LiveSpace> space;
    std::shared_ptr<const std::string> door_hash;
    // Given only for a connection offered back: called for every stream.
    std::function<void()> callback;
    bool relayed = false;
    // Runs a blocking piece of work off the transport's threads.
    std::function<void(std::function<void()>)> run_blocking;
    // Whether the door still serves this space at the address asked for;
    // asked on each change notice. None: the space answering at it suffices.
    std::function<bool()> still_served;
    std::chrono::milliseconds ask_within = k_ask_within;
    std::chrono::milliseconds read_within = k_read_within;
    // Request bytes the connection's streams may hold unanswered at once.
    std::size_t request_budget = k_request_budget;
    // The door's sum of what its connections hold; none: not added up.
    std::shared_ptr<HeldRequests> held;
};

// Serves until the connection ends; `ended` gets nothing when the door closed
// it itself, else the error that ended it.
void serve_conn(boost::asio::io_context& io, net::Session session, ConnSetup setup,
                std::function<void(Result<void>)> ended);

// The proof of a HELLO line: the first " o:" piece after "HELLO ",
// trimmed, decoded as unpadded base64url (undecodable: empty); none when
// the line is no HELLO or carries no such piece.
std::optional<Bytes> hello_proof(std::string_view line);

// A leading "a:<address> " prefix: (address, the rest of the line).
std::optional<std::pair<std::string_view, std::string_view>> space_prefix(std::string_view line);

}  // namespace tarnwick::door
