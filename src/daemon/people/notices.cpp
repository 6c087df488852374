// Notices: when waiting items were first noticed, the seen mark, this
// device's notice rows for the person's other devices, and the feed of new
// items for desktop notifications.

#include <iostream>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/feed.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/tasks.hpp"
#include "model/keeper.hpp"
#include "vault/profile_file.hpp"

namespace tarnwick::daemon {

namespace {

// Tracks what the person has already seen and been notified of, and shares this device's counts of
// waiting items with their other devices. say_notices writes one row per kind under a prefix
// holding this device's ID, and notices_elsewhere hands the rows of every device to the people
// rules along with that ID. The seen mark is a stored row, while the noticed times and the desktop
// mark live in memory, each under its own mutex.
constexpr std::string_view k_os_notify = "os_notify";

std::string notice_prefix(Daemon& d) { return std::string(people::k_notice_prefix) + device_did(d) + "/"; }

std::vector<std::pair<std::string, json>> notice_rows(Daemon& d) {
    std::vector<std::pair<std::string, json>> out;
    for (auto& row : me_rows(d, people::k_notice_prefix)) out.emplace_back(std::move(row.key), std::move(row.value));
    return out;
}

}  // namespace

std::uint64_t noticed_at(Daemon& d, std::string_view key) {
    const std::uint64_t now = d.env().now_ms();
    std::lock_guard lock(d.people().noticed_mutex);
    // try_emplace leaves an existing entry alone, so asking again returns the first time, not the
    // current one.
    return d.people().noticed.try_emplace(std::string(key), now).first->second;
}

std::uint64_t seen_at(Daemon& d) {
    // Rows are listed by prefix, so the full key is compared before its value is used.
    for (const auto& row : me_rows(d, people::k_seen_row))
        if (row.key == people::k_seen_row) return people::count_of(row.value, "at").value_or(0);
    return 0;
}

Result<void> mark_seen(Daemon& d) {
    const std::uint64_t now = d.env().now_ms();
    // The mark never moves backwards: if the stored value is level with or ahead of this clock,
    // nothing is written or told.
    if (seen_at(d) >= now) return {};
    TRY(me_write(d, people::k_seen_row, json{{"at", now}}));
    tell_changed(d, "waiting", std::nullopt);
    return {};
}

void say_notices(Daemon& d, const json& items) {
    const auto home = home_address(d);
    if (!home || !record_cap_for(d, *home)) return;
    const std::string prefix = notice_prefix(d);
    const auto tally = people::notice_tally(items);
    std::map<std::string, json, std::less<>> existing;
    for (auto& [key, value] : notice_rows(d))
        if (key.starts_with(prefix)) existing.emplace(key.substr(prefix.size()), std::move(value));
    for (const auto& [kind, count] : tally) {
        const auto held = existing.find(kind);
        // Only n decides a rewrite. If three items give way to three others, the row keeps its
        // earlier at. A row whose n cannot be read compares unequal and is rewritten.
        if (held != existing.end() && people::count_of(held->second, "n") == count.n) continue;
        if (auto written = me_write(d, prefix + kind, json{{"at", count.at}, {"n", count.n}}); !written)
            std::cerr << "notice: " << written.error().message << '\n';
    }
    // A failed delete is dropped silently; the row is still listed on the next call and is tried
    // again then.
    for (const auto& [kind, value] : existing)
        if (!tally.contains(kind)) (void)me_write(d, prefix + kind, std::nullopt);
}

void say_notices_soon(Daemon& d, const json& items) {
    auto held = d.me().lock();
    if (!held || held->stopping.load()) return;
    // The task owns a copy of items and a shared hold on the daemon, so both outlive the caller.
    soon("notices", [held, items]() -> Result<void> {
        say_notices(*held, items);
        return {};
    });
}

json notices_elsewhere(Daemon& d) {
    std::map<std::string, std::string, std::less<>> names;
    d.read_keeper([&](const keeper::Keeper& k) {
        for (const auto& device : k.hardware) names.emplace(device.id, device.name);
    });
    return people::notices_elsewhere(notice_rows(d), device_did(d), names);
}

Result<void> set_os_notify(Daemon& d, bool on) {
    TRY(vault::set_profile_flag(d.dir(), k_os_notify, on));
    const std::uint64_t secs = d.env().now_ms() / 1000;
    {
        std::lock_guard lock(d.people().notified_mutex);
        // At 1700000000999 ms the mark becomes 1699999999999, so items stamped with the current
        // whole second still count as new. The zero case keeps the unsigned subtraction from
        // wrapping.
        d.people().notified_up_to = secs == 0 ? 0 : secs * 1000 - 1;
    }
    tell_changed(d, "me", std::nullopt);
    return {};
}

json os_notifications(Daemon& d, const json& waiting) {
    if (!vault::profile_flag(d.dir(), k_os_notify)) return json::array();
    const json items = waiting.is_object() && waiting.contains("items") ? waiting["items"] : json::array();
    const std::uint64_t seen = people::count_of(waiting, "seen").value_or(0);
    // Held from reading the mark to storing it, so two callers at once cannot both be handed the
    // same items.
    std::lock_guard lock(d.people().notified_mutex);
    std::uint64_t newest = d.people().notified_up_to;
    // The later of the two marks decides: notified up to 5000 and seen at 7000 gives 7000.
    json out = people::notifications_after(items, std::max(newest, seen), newest);
    d.people().notified_up_to = newest;
    return out;
}

}  // namespace tarnwick::daemon
