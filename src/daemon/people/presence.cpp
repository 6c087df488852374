// Presence between contacts: what was heard from each contact and said to
// them, in memory only; telling one contact, telling many at most eight at
// once, and the home side of PRESENCE.

#include <iostream>
#include <condition_variable>
#include <iostream>
#include <thread>

#include "daemon/chats/chats.hpp"
#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/feed.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/ways/ways.hpp"
#include "door/visitors.hpp"
#include "model/keeper.hpp"

namespace tarnwick::daemon {

namespace {

using presence::Instant;

// Keeps the last word heard from each contact and tells contacts this person's own state. Outgoing
// words go from say_presence or greet to say_to, which asks at the contact's home and records the
// answer through note_presence, or the failure through note_unanswered. Incoming words enter at
// heard_presence, which records them, may start a push of pending chats and answers with the
// current state. The heard map holds only contacts not offline, so absence from it means offline.
// Changes are announced after heard_mutex is released.
presence::Contacts& contacts_of(Daemon& d) { return d.people().contacts; }

std::uint64_t secs_between(Instant from, Instant to) {
    // An instant that is not later counts as zero, since a negative span would wrap to a huge
    // unsigned number. Fractions are cut: 59.9 seconds gives 59.
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

// The PRESENCE request at the contact's home, through the ways to it.
Result<std::string> ask_at_their_home(Daemon& d, std::string_view did, std::string_view word) {
    // A planted ask replaces the whole exchange, so no home is looked up.
    if (auto planted = d.people().presence_ask.copy()) return planted(did, word);
    const HomeDoors home = TRY(home_doors_of(d, did));
    // The goodbye is said while the daemon stops, past the mark that
    // refuses every other ask.
    const bool goodbye = word == people::presence_word(people::k_offline);
    return ask_at_doors(d, home.ways, home.address, home.key, "PRESENCE", word, true, goodbye);
}

void announce(Daemon& d) {
    Runtime* runtime = Runtime::current();
    auto held = d.me().lock();
    if (runtime == nullptr || !held) {
        tell_changed(d, "presence", std::nullopt);
        return;
    }
    // The view is built when the task runs, so it shows the state at that moment and spares the
    // caller the row reads. Without a runtime or a hold on the daemon, the topic is told without a
    // view.
    runtime->blocking([held] { tell_changed(*held, "presence", json{{"presence", json(presence_view(*held))}}); });
}

// One push of pending chats to a contact who has just spoken, unless one
// runs or ran within the minute.
void push_chats_soon(Daemon& d, std::string_view from) {
    presence::Contacts& c = contacts_of(d);
    const Instant now = d.env().steady_now();
    {
        std::lock_guard lock(c.push_mutex);
        if (c.pushing.contains(from)) return;
        if (const auto last = c.pushed.find(from);
            last != c.pushed.end() && secs_between(last->second, now) < people::k_chat_push_every_s)
            return;
        // Both marks are set under the same lock as the checks, so two words arriving together
        // start one push. The time is that of the start, so a failed push also uses up the
        // interval.
        c.pushing.emplace(from);
        c.pushed.insert_or_assign(std::string(from), now);
    }
    // Must run on every path from here on: a name left in pushing would block all later pushes to
    // that contact. The captured reference stays valid in the task because held keeps the daemon
    // alive.
    auto done = [&c, who = std::string(from)] {
        std::lock_guard lock(c.push_mutex);
        c.pushing.erase(who);
    };
    Runtime* runtime = Runtime::current();
    auto held = d.me().lock();
    if (runtime == nullptr || !held) {
        done();
        return;
    }
    runtime->blocking([held, who = std::string(from), done] {
        if (auto pushed = push_chats_to(*held, who); !pushed)
            std::cerr << "chats for " << who << ": " << pushed.error().message << '\n';
        done();
    });
}

// A telling that failed notes the contact offline, unless they spoke while
// it ran: a telling to a door that has gone can take long to fail (the
// first greeting to a contact whose program starts meanwhile), and what the
// contact said since is newer than that failure.
void note_unanswered(Daemon& d, std::string_view did, Instant asked) {
    presence::Contacts& c = contacts_of(d);
    {
        std::lock_guard lock(c.heard_mutex);
        const auto held = c.heard.find(did);
        // If the telling began at second 100 and the contact spoke at 130, a failure at 160 leaves
        // them online. An entry from second 90 is erased.
        if (held == c.heard.end() || held->second.seen > asked) return;
        c.heard.erase(held);
    }
    announce(d);
}

}  // namespace

bool presence_on(Daemon& d) {
    // Stays true when the keeper carries no setting.
    bool on = true;
    d.read_keeper([&](const keeper::Keeper& k) { on = k.presence.value_or(true); });
    return on;
}

Result<void> set_presence(Daemon& d, bool on) {
    // The setting is stored first; if that fails, the heard contacts stay and nothing is told.
    TRY(edit_keeper(d, [on](keeper::Keeper& k) { k.presence = on; }));
    if (!on) {
        presence::Contacts& c = contacts_of(d);
        std::lock_guard lock(c.heard_mutex);
        c.heard.clear();
    }
    tell_changed(d, "presence", std::nullopt);
    return {};
}

std::string my_state(Daemon& d) {
    const auto owners = owner_dids(d);
    const auto visitors = d.door_here().visitors;
    if (visitors)
        for (const auto& visit : visitors->list())
            if (visit.did && std::ranges::find(owners, *visit.did) != owners.end()) return std::string(people::k_active);
    return std::string(people::k_online);
}

void note_presence(Daemon& d, std::string_view did, const json& word) {
    const std::string state = people::presence_state(word);
    presence::Contacts& c = contacts_of(d);
    // Someone not in the map counts as offline before, so an offline word from them changes and
    // announces nothing.
    std::string before(people::k_offline);
    {
        std::lock_guard lock(c.heard_mutex);
        const auto held = c.heard.find(did);
        if (held != c.heard.end()) before = held->second.state;
        if (state == people::k_offline) {
            if (held != c.heard.end()) c.heard.erase(held);
        } else {
            json can = word.is_object() && word.contains("can") ? word["can"] : json();
            // A repeated word replaces the whole entry and so renews the instant forget_quiet
            // measures from. Only a different state is announced, so a change in can alone is
            // stored quietly.
            c.heard.insert_or_assign(std::string(did),
                                     presence::Seen{state, std::move(can), d.env().now_ms() / 1000, d.env().steady_now()});
        }
    }
    // Compared after the lock is released, because the announcement may read the heard map again.
    if (before != state) announce(d);
}

std::vector<std::string> heard_online(Daemon& d) {
    presence::Contacts& c = contacts_of(d);
    std::lock_guard lock(c.heard_mutex);
    std::vector<std::string> out;
    out.reserve(c.heard.size());
    // Offline contacts are erased rather than stored, so every key belongs to someone online.
    for (const auto& [did, seen] : c.heard) out.push_back(did);
    return out;
}

Result<std::vector<std::string>> online_contacts(Daemon& d) { return heard_online(d); }

ordered_json presence_view(Daemon& d) {
    // The book is read before the lock is taken, so reading rows does not hold up words being
    // noted.
    const auto contacts = book(d);
    ordered_json list = ordered_json::array();
    {
        presence::Contacts& c = contacts_of(d);
        std::lock_guard lock(c.heard_mutex);
        for (const auto& contact : contacts) {
            const auto seen = c.heard.find(contact.did);
            ordered_json item = ordered_json::object();
            const bool heard = seen != c.heard.end();
            item["at"] = heard ? ordered_json(seen->second.at) : ordered_json();
            // The stored value and the view use different JSON types, so it crosses as text; a
            // null can comes out as null.
            item["can"] = heard ? ordered_json::parse(seen->second.can.dump()) : ordered_json();
            item["did"] = contact.did;
            item["name"] = contact.name;
            item["state"] = heard ? seen->second.state : std::string(people::k_offline);
            list.push_back(std::move(item));
        }
    }
    ordered_json out = ordered_json::object();
    out["contacts"] = std::move(list);
    out["on"] = presence_on(d);
    return out;
}

void say_to(Daemon& d, std::string_view did, std::string_view state) {
    // Taken before the request, so note_unanswered can tell words heard during it from older ones.
    const Instant asked = d.env().steady_now();
    std::optional<json> word;
    // An answer that is not JSON leaves word empty and is treated like no answer at all.
    if (auto answer = ask_at_their_home(d, did, people::presence_word(state)))
        if (auto parsed = parse_json(*answer)) word = std::move(*parsed);
    if (word)
        note_presence(d, did, *word);
    else
        note_unanswered(d, did, asked);
    presence::Contacts& c = contacts_of(d);
    std::lock_guard lock(c.said_mutex);
    c.told.insert_or_assign(std::string(did), d.env().steady_now());
}

void say_presence(Daemon& d, std::string_view state_given, const Choice& choice,
                  const std::shared_ptr<std::atomic<bool>>& cut) {
    // Returning here also leaves last_said as it was.
    if (!presence_on(d)) return;
    std::vector<std::string> chosen;
    for (const auto& contact : book(d))
        if (choice(contact.did)) chosen.push_back(contact.did);

    // Shared with the pool's workers, which may start after the caller ends.
    struct Run {
        std::vector<std::string> dids;
        std::string state;
        std::shared_ptr<std::atomic<bool>> cut;
        std::atomic<std::size_t> next{0};
        std::mutex mutex;
        std::condition_variable cv;
        std::size_t finished = 0;  // claimed and ended, or dropped at the cut
    };
    auto run = std::make_shared<Run>();
    run->dids = std::move(chosen);
    run->state = std::string(state_given);
    run->cut = cut;
    const std::size_t total = run->dids.size();
    auto work = [run, total](Daemon& held) {
        while (true) {
            // Each worker claims an index of its own, so no contact is told twice. With three
            // contacts the claims 0, 1 and 2 do work, and a worker drawing 3 or more ends.
            const std::size_t i = run->next.fetch_add(1);
            if (i >= total) return;
            // After the cut the remaining contacts are still claimed and counted, just not told;
            // otherwise the wait below would never end.
            if (!(run->cut && run->cut->load())) say_to(held, run->dids[i], run->state);
            std::lock_guard lock(run->mutex);
            ++run->finished;
            run->cv.notify_all();
        }
    };
    // One place is the caller's own: with a limit of eight, 20 contacts get 7 helpers and 3
    // contacts get 2. For none, the subtraction is 0 so that the unsigned value cannot wrap.
    const std::size_t helpers = std::min(total, people::k_tellings_at_once) - (total == 0 ? 0 : 1);
    Runtime* runtime = Runtime::current();
    auto held = d.me().lock();
    if (runtime != nullptr && held)
        for (std::size_t i = 0; i < helpers; ++i) runtime->blocking([held, work] { work(*held); });
    // The caller works through the list itself, so the telling completes even with no runtime or
    // when no helper gets a thread.
    work(d);
    std::unique_lock lock(run->mutex);
    // Waits for contacts helpers have claimed but not finished. A helper that starts later finds
    // no index left, touches only the shared run and ends.
    run->cv.wait(lock, [&] { return run->finished >= total; });
    // Released before said_mutex is taken, so the two are not held together.
    lock.unlock();
    presence::Contacts& c = contacts_of(d);
    std::lock_guard said(c.said_mutex);
    c.last_said = run->state;
}

void greet(Daemon& d, std::string_view did) {
    if (!presence_on(d)) return;
    Runtime* runtime = Runtime::current();
    auto held = d.me().lock();
    if (runtime != nullptr && held) {
        // The state is worked out inside the task, so the contact hears what holds when it runs.
        runtime->blocking([held, who = std::string(did)] { say_to(*held, who, my_state(*held)); });
        return;
    }
    say_to(d, did, my_state(d));
}

void say_hello(Daemon& d) {
    say_presence(d, my_state(d), [](std::string_view) { return true; });
}

void say_to_online(Daemon& d) {
    const std::string word = my_state(d);
    const auto online = heard_online(d);
    const Instant now = d.env().steady_now();
    // Copies let the choice below run without a lock while the book is walked.
    std::string last;
    std::map<std::string, Instant, std::less<>> told;
    {
        presence::Contacts& c = contacts_of(d);
        std::lock_guard lock(c.said_mutex);
        last = c.last_said;
        told = c.told;
    }
    say_presence(d, word, [&](std::string_view did) {
        if (std::ranges::find(online, did) == online.end()) return false;
        const auto at = told.find(did);
        // A contact never told passes no value, which is different from zero seconds ago.
        return people::tell_on_tick(last, word,
                                    at == told.end() ? std::nullopt : std::optional(secs_between(at->second, now)));
    });
}

void say_goodbye(Daemon& d, const std::shared_ptr<std::atomic<bool>>& cut) {
    const auto online = heard_online(d);
    // The offline word is also what ask_at_their_home recognises as the goodbye, which lets it
    // through while the daemon stops.
    say_presence(
        d, people::k_offline, [&](std::string_view did) { return std::ranges::find(online, did) != online.end(); },
        cut);
}

bool forget_quiet(Daemon& d) {
    const Instant now = d.env().steady_now();
    presence::Contacts& c = contacts_of(d);
    std::lock_guard lock(c.heard_mutex);
    const std::size_t before = c.heard.size();
    // Someone silent for exactly k_quiet_s stays; one second more removes them. Nothing is
    // announced here, and the caller learns of it from the result.
    std::erase_if(c.heard, [&](const auto& entry) { return secs_between(entry.second.seen, now) > people::k_quiet_s; });
    return c.heard.size() != before;
}

std::optional<std::string> heard_presence(Daemon& d, std::string_view from, std::string_view body) {
    // The cheap size check comes before any row is read or any text parsed.
    if (body.size() > people::k_presence_body_bytes) return std::nullopt;
    if (!presence_on(d)) return std::nullopt;
    const auto contacts = book(d);
    // Strangers are turned away before their word is parsed, so they never enter the heard map.
    if (std::ranges::find(contacts, from, &roles::Contact::did) == contacts.end()) return std::nullopt;
    auto word = parse_json(body);
    if (!word) return std::nullopt;
    note_presence(d, from, *word);
    // A word without a text state is noted offline but is no goodbye.
    const bool goodbye = word->is_object() && word->contains("state") && (*word)["state"] == people::k_offline;
    if (!goodbye) push_chats_soon(d, from);
    // The caller's say_to records this answer as a word from us, so one exchange informs both
    // sides.
    return people::presence_word(my_state(d));
}

}  // namespace tarnwick::daemon
