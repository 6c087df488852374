#pragma once
// The desktop tray: its start-up, the second tray that hands a link to
// the running one, and the event loop with its handler.
//
// The loop is GLib's main loop on the main thread: its deadlines are
// timeouts, other threads wake it through the `Proxy` (the tick thread, the
// menu-bar item's handler), and the first dispatch is the initialisation
// event that creates the item. Every Supervisor call runs in the handler,
// on the main thread; the update threads speak only through `Words`, the
// item only through `Acts`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tray/item/rows.hpp"
#include "util/result.hpp"

namespace tarnwick::tray {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds k_frame_every = 45ms;
inline constexpr std::chrono::milliseconds k_settle_for = 350ms;
inline constexpr std::chrono::milliseconds k_wake_idle = 200ms;
inline constexpr std::chrono::milliseconds k_wake_animating = 50ms;
inline constexpr std::chrono::milliseconds k_tick_idle = 500ms;
inline constexpr std::chrono::milliseconds k_tick_animating = 50ms;
inline constexpr std::chrono::milliseconds k_starting_every = 500ms;
inline constexpr std::chrono::milliseconds k_pass_every = 1000ms;
inline constexpr std::chrono::seconds k_starting_limit = 60s;
inline constexpr std::chrono::seconds k_closing_wait = 15s;
inline constexpr int k_second_tray_tries = 60;
inline constexpr std::chrono::milliseconds k_second_tray_pause = 500ms;
inline constexpr std::string_view k_channel_desktop = "desktop";

inline constexpr std::string_view k_already_starting = "tray: Tarnwick is already starting; open it again in a moment";
inline constexpr std::string_view k_closing_text = "Closing Tarnwick…";

// True while the icon animates: the loop writes it, the tick thread reads it.
extern std::atomic<bool> ANIMATING;

// The item's choices on their way to the loop.
class Acts {
public:
    void send(item::Act act);
    std::optional<item::Act> try_take();

private:
    std::mutex mutex_;
    std::deque<item::Act> queue_;
};

// "Updating to Tarnwick {} — {} MB so far…", whole mebibytes.
std::string progress_text(std::string_view version, std::uint64_t bytes);

// The desktop tray until Quit (0) or an installed build; `link` is the
// one the command line gave.
Result<int> run_desktop(const std::optional<std::string>& link);

}  // namespace tarnwick::tray
