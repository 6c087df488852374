#pragma once
// The reflector bridge: when the reflector wakes this device for a visitor
// who cannot reach the door directly, the device opens a WebSocket of its
// own to the reflector, which joins the visitors to it. Each visitor's
// requests are sealed door requests answered through `answer_sealed`; a
// visitor that opened with "live:" is answered by the daemon's live-link
// answer instead. The bridge ends when the reflector closes it, when it can
// no longer write, or after 120 s without visitors.
//
// Asio stays in bridge.cpp; this header is all a caller needs.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "door/bridge_core.hpp"
#include "door/endpoint.hpp"
#include "util/env.hpp"
#include "util/result.hpp"

namespace boost::asio {
class io_context;
}

namespace tarnwick::door::bridge {

// The daemon's answer to one message of a live-link visitor for the handle
// asked: the bytes to send back. Reads and updates the visitor's last try;
// sets `closed` when this answer closed the link. May wait; runs on the
// blocking pool.
using LiveLinkAnswer = std::function<std::string(std::string_view handle, std::string_view payload,
                                                 std::optional<Instant>& last_try, bool& closed)>;

struct Inputs {
    std::string url;
    std::string door_name;
    std::array<std::uint8_t, 16> wake{};
    std::shared_ptr<ServedSpaces> spaces;
    std::weak_ptr<DaemonLink> daemon;
    // Runs a blocking piece of work (opening and answering requests).
    std::function<void(std::function<void()>)> run_blocking;
    // Given by the daemon; asked only while the daemon is there.
    LiveLinkAnswer livelink;
    // Asks the reflector to close this device's live slot, once an answer
    // closed the link. May wait; runs on the blocking pool.
    std::function<void()> live_closed;
    Env* env = &Env::system();  // the idle clock
    std::chrono::milliseconds tick = k_tick;
};

// Connects and serves until the bridge ends; `ended` gets success once the
// wake token has gone out, else the error that stopped the setting up.
void run(boost::asio::io_context& io, Inputs inputs, std::function<void(Result<void>)> ended);

}  // namespace tarnwick::door::bridge
