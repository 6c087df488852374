// The presence loop: a first pass at start, then one tick every 300 s (a
// test may ask for less, `presence_period`) over the person's social
// state, its steps in a fixed order, each step's failures kept inside it.

#include <iostream>

#include "daemon/daemon.hpp"
#include "daemon/data_root.hpp"
#include "daemon/feed.hpp"
#include "daemon/loops.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/runtime.hpp"
#include "daemon/tasks.hpp"
#include "vault/key_source.hpp"

namespace tarnwick::daemon {

namespace {

// A tick's failure is one line; the loop goes on.
void said(std::string_view what, const Result<void>& done) {
    if (!done)
        std::cerr << what << ": " << done.error().message << '\n';
}

void prune_followers(Daemon& d, std::uint64_t now) {
    bool any = false;
    for (const auto& did : people::followers_to_prune(me_entries(d, k_follower_prefix), now))
        if (me_put(d, k_follower_prefix, did, std::nullopt)) any = true;
    if (any) tell_changed(d, "followers", std::nullopt);
}

}  // namespace

void presence_first_pass(Daemon& d) {
    say_hello(d);
    said("mail", mail_tick_at(d, secs_now(d)));
}

void presence_tick(Daemon& d) {
    // 1. Quiet contacts, whether presence is on or not.
    std::vector<std::string> quiet;
    {
        presence::Contacts& c = d.people().contacts;
        const auto now = d.env().steady_now();
        std::lock_guard lock(c.heard_mutex);
        for (const auto& [did, seen] : c.heard)
            if (now > seen.seen && now - seen.seen > std::chrono::seconds(people::k_quiet_s)) quiet.push_back(did);
    }
    for (const auto& did : quiet) note_presence(d, did, json{{"state", people::k_offline}});
    // 2. The contacts that are around.
    say_to_online(d);
    // 3. Followed people that are due, one after the other.
    for (const auto& did : people::followed_due(json(following(d)), reads(d), secs_now(d)))
        if (auto read = read_followed(d, did); !read)
            std::cerr << "following " << did << ": " << read.error().message << '\n';
    // 4. to 7. The prunes, on one "now".
    const std::uint64_t now = secs_now(d);
    if (me_prune(d, k_knock_prefix, "from", people::k_prune_age_s, now) > 0) tell_changed(d, "knocks", std::nullopt);
    prune_followers(d, now);
    drop_blocked(d);
    if (me_prune(d, "me/asked/", "address", people::k_prune_age_s, now) > 0)
        tell_changed(d, "invitations", std::nullopt);
    // 8. and 9.
    said("mail", mail_tick_at(d, secs_now(d)));
    said("invitations", telling_tick_at(d, secs_now(d)));
}

Result<void> start_presence_loop(const std::shared_ptr<Daemon>& d) {
    // Tellings and reads block: both passes run on the blocking pool.
    soon("presence", [weak = d->me()]() -> Result<void> {
        if (const auto held = weak.lock()) presence_first_pass(*held);
        return {};
    });
    const auto period = presence_period(vault::is_test_mode(), env_text("TARNWICK1_TEST_PRESENCE_SECS"));
    every(d, period, period, [](Daemon& held) {
        // A tick still running when the next falls due runs that one right
        // after it, back to back, never two at once.
        Runtime* runtime = Runtime::current();
        if (runtime == nullptr || held.people().ticks_due.fetch_add(1) != 0) return;
        runtime->blocking([strong = held.me().lock()] {
            if (!strong) return;
            do presence_tick(*strong);
            while (strong->people().ticks_due.fetch_sub(1) > 1);
        });
    });
    return {};
}

}  // namespace tarnwick::daemon
