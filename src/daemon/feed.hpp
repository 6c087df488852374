#pragma once
// The change feed: every change an owner page, the tray or an agent might
// show is announced through `tell_changed`, which raises the change counter,
// puts a short text notice on a broadcast channel of capacity 64 (a
// receiver that falls further behind is told it lagged), starts the
// follow-up some topics need and pushes a page message to the pages of the
// person's own live spaces.
//
// Any thread or task; `tell_changed` never fails and never waits. Follow-up
// work and page pushes run as tasks of the runtime and are skipped when the
// caller is not on a runtime thread.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/broadcast.hpp"
#include "util/json.hpp"

namespace tarnwick::daemon {

class Daemon;

inline constexpr std::size_t k_feed_capacity = 64;

struct Feed {
    Broadcast<std::string> changes{k_feed_capacity};
    std::atomic<std::uint64_t> change_seq{0};
};

// The topic alone, or the topic, one blank and the detail as compact JSON.
std::string change_notice(std::string_view topic, const std::optional<json>& detail);
// {"owner_changed":"<topic>"}
std::string page_message(std::string_view topic);

void tell_changed(Daemon& d, std::string_view topic, const std::optional<json>& detail);
void changed(Daemon& d, std::string_view topic);
void changed_with(Daemon& d, std::string_view topic, const json& detail);
// Pushes the page message to one live space's pages, whatever its tier.
void tell_pages(Daemon& d, std::string_view address, std::string_view topic);
// "restarting" when the tray announced a restart, else "stopping".
void say_stopping(Daemon& d);

}  // namespace tarnwick::daemon
