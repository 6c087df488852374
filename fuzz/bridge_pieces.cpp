// What the reflector sends a bridge, as the bridge's bookkeeping reads it:
// the input cut into WebSocket messages (a 2-byte length before each), fed
// one by one; what it holds stays within its bounds. Then the pieces the
// daemon cuts of a message must reassemble into the same message.

#include "door/bridge_core.hpp"
#include "fuzz_util.hpp"

namespace tarnwick::fuzz::target_bridge_pieces {

TARNWICK_FUZZ_TARGET(bridge_pieces) {
    using namespace tarnwick;
    using namespace tarnwick::door::bridge;
    if (size > 262144) return -1;
    const auto input = fuzz::text_of(data, size);
    const Instant now{std::chrono::hours(1)};
    Core core([](const std::string&) { return std::unique_ptr<door::Held>(); }, now);
    std::size_t at = 0;
    while (at + 2 <= input.size()) {
        const std::size_t n = static_cast<std::size_t>(static_cast<unsigned char>(input[at])) << 8 |
                              static_cast<unsigned char>(input[at + 1]);
        const std::string_view frame = input.substr(at + 2, n);
        at += 2 + frame.size();
        Action action = core.on_binary(frame, now);
        if (auto* start = std::get_if<Start>(&action)) {
            fuzz::require(start->payload.size() + 5 <= k_max_message, "core: a request past the ceiling");
            fuzz::require(core.running(start->visitor) <= k_tasks_max, "core: too many running requests");
            start->task->finished = true;
        }
        fuzz::require(core.visitors() <= k_visitors_max, "core: too many visitors");
        if (frame.size() >= 5) {
            const std::uint32_t visitor = static_cast<std::uint32_t>(static_cast<unsigned char>(frame[1])) << 24 |
                                          static_cast<std::uint32_t>(static_cast<unsigned char>(frame[2])) << 16 |
                                          static_cast<std::uint32_t>(static_cast<unsigned char>(frame[3])) << 8 |
                                          static_cast<unsigned char>(frame[4]);
            fuzz::require(core.reassembling(visitor) <= k_reassembling_max, "core: too many messages in reassembly");
        }
    }

    // A round trip through the daemon's own cutting.
    Core echo([](const std::string&) { return std::unique_ptr<door::Held>(); }, now);
    echo.on_binary(std::string("\1\0\0\0\7space", 10), now);
    const std::string payload(input.substr(0, std::min<std::size_t>(input.size(), 40000)));
    Action last;
    for (const auto& piece : pieces(7, 1, message(9, Kind::request, payload))) {
        fuzz::require(piece.size() <= 10 + k_piece_data, "pieces: a piece too large");
        last = echo.on_binary(piece, now);
    }
    auto* start = std::get_if<Start>(&last);
    fuzz::require(start != nullptr && start->id == 9 && start->payload == payload, "pieces: no round trip");
    return 0;
}

}  // namespace tarnwick::fuzz::target_bridge_pieces
