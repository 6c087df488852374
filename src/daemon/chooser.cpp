/*
 * Passes a file question between its asker, the tray and the person's answer, all through the one
 * pick desk in the tray's state. `ask_pick` returns the id that `answer_pick` and `pick_state`
 * need later.
 */
#include "daemon/chooser.hpp"

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/tray_asks.hpp"

namespace tarnwick::daemon {

Result<std::string> ask_pick(Daemon& d, std::string title, pick::PickMode mode) {
    // A refused question returns here, so the feed is told only of one that was accepted.
    std::string id = TRY(d.tray().pick.ask(std::move(title), mode, d.env().steady_now()));
    changed(d, "pick");
    return id;
}

std::optional<pick::Shown> take_pick(Daemon& d) {
    auto shown = d.tray().pick.take(d.env().steady_now());
    if (shown) changed(d, "pick");
    return shown;
}

Result<void> answer_pick(Daemon& d, std::string_view id, const std::vector<std::string>& paths) {
    std::vector<pick::Entry> entries;
    entries.reserve(paths.size());
    for (const auto& path : paths) entries.push_back(pick::measure(path));
    TRY(d.tray().pick.answer(id, std::move(entries)));
    changed(d, "pick");
    return {};
}

pick::PickState pick_state(Daemon& d, std::string_view id) { return d.tray().pick.state(id, d.env().steady_now()); }

void set_chooser(Daemon& d, bool shown) { d.chooser.store(shown); }

}  // namespace tarnwick::daemon
