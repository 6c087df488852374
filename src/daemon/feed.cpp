/*
 * Spreads one change several ways: the counter and text notice in `Feed`, a page message to the
 * person's own live spaces, and a follow-up for certain topics. `changed`, `changed_with` and
 * `say_stopping` all end in `tell_changed`; `tell_pages` only pushes to one space and leaves the
 * counter and the channel alone. Queued tasks hold a weak pointer to the daemon, so they do
 * nothing once it is gone.
 */
#include "daemon/feed.hpp"

#include "daemon/daemon.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/published/published.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/tasks.hpp"
#include "daemon/tray_asks.hpp"

namespace tarnwick::daemon {
namespace {

// Topics after which the person record is published again.
bool republishes(std::string_view topic) {
    return topic == "roster" || topic == "devices" || topic == "display" || topic == "public_profile";
}

using Spaces = Result<std::vector<std::shared_ptr<door::LiveSpace>>>;

// One task that pushes the message to each live space in turn.
void push_pages(std::function<Spaces()> spaces, std::string message) {
    // The task owns its message and function, since it may run after the caller's views have
    // ended. `spaces` is called inside it, so the spaces found are those live when the task runs,
    // not when the change was told.
    soon("daemon", [spaces = std::move(spaces), message = std::move(message)]() -> Result<void> {
        const auto found = TRY(spaces());
        for (const auto& space : found) TRY(push_page_message(space, message));
        return {};
    });
}

}  // namespace

std::string change_notice(std::string_view topic, const std::optional<json>& detail) {
    // Topic "spaces" with the detail {"n":1} becomes `spaces {"n":1}`; without a detail it is just
    // `spaces`.
    if (!detail) return std::string(topic);
    return std::string(topic) + " " + to_compact(*detail);
}

std::string page_message(std::string_view topic) { return to_compact(json{{"owner_changed", topic}}); }

void tell_changed(Daemon& d, std::string_view topic, const std::optional<json>& detail) {
    if (republishes(topic)) {
        if (d.arc()) {
            soon("person record", [weak = d.me()]() -> Result<void> {
                const auto daemon = weak.lock();
                // Whether this device signs the record is decided when the task runs, not when it
                // is queued.
                if (!daemon || !signs_person_record(*daemon)) return {};
                TRY(publish_person(*daemon));
                return {};
            });
        }
    } else if (topic == "spaces") {
        tell_my_devices(d);
    }
    // Raised before the send: whoever sees the notice and then reads the
    // counter finds it counted.
    d.feed().change_seq.fetch_add(1);
    d.feed().changes.send(change_notice(topic, detail));
    if (Runtime::current() != nullptr)
        push_pages(
            [weak = d.me()]() -> Spaces {
                const auto daemon = weak.lock();
                if (!daemon) return std::vector<std::shared_ptr<door::LiveSpace>>{};
                return own_live_spaces(*daemon);
            },
            page_message(topic));
}

void changed(Daemon& d, std::string_view topic) { tell_changed(d, topic, std::nullopt); }

void changed_with(Daemon& d, std::string_view topic, const json& detail) { tell_changed(d, topic, detail); }

void tell_pages(Daemon& d, std::string_view address, std::string_view topic) {
    push_pages(
        [weak = d.me(), address = std::string(address)]() -> Spaces {
            const auto daemon = weak.lock();
            if (!daemon) return std::vector<std::shared_ptr<door::LiveSpace>>{};
            auto space = live_space(*daemon, address);
            // A space that is not live gives an empty list, so the push ends quietly without an
            // error.
            if (!space) return std::vector<std::shared_ptr<door::LiveSpace>>{};
            return std::vector{std::move(space)};
        },
        page_message(topic));
}

// The flag is read at this moment, so a restart has to be marked before this call to be announced
// as one.
void say_stopping(Daemon& d) { changed(d, d.tray().restarting.load() ? "restarting" : "stopping"); }

}  // namespace tarnwick::daemon
