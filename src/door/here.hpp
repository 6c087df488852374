#pragma once
// Who is present in one served space: each member's latest presence line,
// kept for a short while, and the channel on which every presence op is
// said. Watchers get who is here first and then every change. One per
// served space, inside its access state; any thread. The map has its own
// mutex, held only for the map work; the broadcast happens after it is
// released. Expiry is lazy: entries are dropped when the map is next used.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/op.hpp"
#include "util/broadcast.hpp"
#include "util/env.hpp"

namespace tarnwick::door {

inline constexpr std::string_view k_here_key = "~here";
inline constexpr std::size_t k_here_channel = 64;
inline constexpr std::size_t k_here_max = 8'192;
inline constexpr std::chrono::seconds k_here_life{75};

class Here {
public:
    explicit Here(Env& env = Env::system()) : env_(env) {}

    // Records (or, for {"bye":true}, forgets) the member's presence from
    // that device and tells the watchers; true when one received it. When
    // the map is full a new presence is told but not remembered.
    bool say(std::string_view from, std::string_view device, std::string_view text);
    // Tells the watchers that a remembered presence left.
    void leave(std::string_view from, std::string_view device);

    struct Watched {
        std::vector<store::Op> present;  // in no particular order
        Broadcast<store::Op>::Receiver feed;
    };
    // Subscribes first, then copies who is here, so nothing said after the
    // copy is missed (an op may come in both).
    Watched watch();
    std::size_t size() const;

private:
    struct Entry {
        store::Op op;
        std::chrono::steady_clock::time_point at;
    };
    void drop_old(std::chrono::steady_clock::time_point now);

    Env& env_;
    Broadcast<store::Op> tx_{k_here_channel};
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> present_;
};

// The text of a knock: the body's JSON "text" when it is a string, else empty.
std::string knock_text(std::string_view body);

}  // namespace tarnwick::door
