/*
 * Each sample sets fresh counters against the reading kept in `m.last`, then goes into the meter's
 * ring and out to its listeners. Both `usage` (on an ask) and `meter_tick` (from the loop) call
 * `sample`, and the time of the last ask that `usage` stores keeps the loop sampling for a while
 * afterwards. The last reading, the last ask and the ring are shared between threads and touched
 * only under the meter's mutex. `stats` stands apart from this: it counts spaces and published
 * things anew from the views on each call.
 */
#include "daemon/usage.hpp"

#include <unistd.h>

#include <map>
#include <mutex>

#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/owner.hpp"
#include "daemon/storage.hpp"
#include "daemon/tasks.hpp"
#include "daemon/views.hpp"
#include "diag/meter.hpp"
#include "door/endpoint.hpp"
#include "door/live_space.hpp"
#include "door/visitors.hpp"
#include "frames/arbiter.hpp"
#include "model/keeper.hpp"
#include "util/env.hpp"

namespace tarnwick::daemon {
namespace {

using Clock = std::chrono::steady_clock;

// What is read beyond the daemon: the arbiter's process and running code
// folders, and the reflector's relay budget.
struct Outside {
    std::optional<int> arbiter_pid;
    std::uint64_t frames = 0;
    std::optional<ordered_json> relay;
};

// Whatever is not there keeps its default: no pid and zero frames without an arbiter, no relay
// unless a door is running with a link that reports a budget.
Outside read_outside(Daemon& d) {
    Outside outside;
    outside.arbiter_pid = d.arbiter_slot().pid();
    if (const auto arbiter = d.arbiter_slot().current()) outside.frames = arbiter->running();
    if (const auto instance = running_door(d)) {
        if (const auto link = instance->link.copy()) {
            if (const auto budget = link->budget()) {
                ordered_json relay = ordered_json::object();
                relay["burst"] = budget->burst;
                relay["rate"] = budget->rate;
                relay["left"] = budget->left;
                relay["spent"] = budget->spent;
                outside.relay = std::move(relay);
            }
        }
    }
    return outside;
}

// Percent of one core: 12.0 CPU seconds before and 12.5 now, 5 s apart, give 10, and a process
// busy on two cores gives 200. There is no rate unless the pid is in both readings, so a newly
// started arbiter gets its first one with the second sample. A fall in CPU time, as when a pid is
// used again, reads as 0.
std::optional<float> rate(const meter::Reading& last, double elapsed, std::optional<int> pid,
                          const std::map<int, double>& now) {
    if (!pid) return std::nullopt;
    const auto before = last.cpu_secs.find(*pid);
    const auto after = now.find(*pid);
    if (before == last.cpu_secs.end() || after == now.end()) return std::nullopt;
    const double percent = 100.0 * (after->second - before->second) / elapsed;
    return static_cast<float>(percent < 0 ? 0 : percent);
}

// A counter below its earlier value gives 0, where the unsigned subtraction would wrap to a huge
// number.
std::uint64_t grown(std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : 0; }

}  // namespace

std::array<std::uint32_t, 3> people_now(Daemon& d) {
    std::array<std::uint32_t, 3> counts{};
    DoorHere& here = d.door_here();
    if (!here.visitors) return counts;
    const std::vector<std::string> own = owner_dids(d);
    // One person on one device counts once, under the closest tie any of
    // their visits has; a visit without an identity is one other each time.
    std::map<std::pair<std::string, std::string>, door::Tie> people;
    // Held for the whole loop, because `space_at` looks into the served map for each visit.
    std::lock_guard served(here.served->mutex);
    for (const door::Visiting& visit : here.visitors->list()) {
        if (!visit.did) {
            ++counts[static_cast<std::size_t>(door::Tie::other)];
            continue;
        }
        const auto live = door::space_at(*here.served, visit.address);
        const door::Tie tie =
            live ? live->access->roster.read([&](const roles::MemberList& roster) { return visit.tie(own, &roster); })
                 : visit.tie(own, nullptr);
        // Visits that name no device share the empty one, so several of them by one person count
        // once.
        const std::pair<std::string, std::string> who{*visit.did, visit.device.value_or("")};
        const auto [at, fresh] = people.try_emplace(who, tie);
        // Relies on the values of `Tie` running from closest to farthest. Someone who visits one
        // space as a member and another as a stranger, on the same device, ends up as one member.
        if (!fresh && tie < at->second) at->second = tie;
    }
    for (const auto& [who, tie] : people) ++counts[static_cast<std::size_t>(tie)];
    return counts;
}

void sample(Daemon& d) {
    meter::Meter& m = d.meter();
    const Outside outside = read_outside(d);
    const auto people = people_now(d);
    const int self = static_cast<int>(::getpid());
    // Taken before the lock, so another thread may store a later reading in the meantime. The
    // difference is then negative, which is also under one second, and this call gives way.
    const Clock::time_point now = d.env().steady_now();
    {
        std::lock_guard lock(m.mutex);
        if (m.last && now - m.last->at < std::chrono::seconds(1)) return;
    }
    std::map<int, meter::ProcStat> read;
    if (auto own = meter::proc_stat(self)) read[self] = *own;
    if (outside.arbiter_pid)
        if (auto arbiter = meter::proc_stat(*outside.arbiter_pid)) read[*outside.arbiter_pid] = *arbiter;
    const std::uint64_t door_in = meter::DOOR_IN.load();
    const std::uint64_t door_out = meter::DOOR_OUT.load();

    meter::Sample s;
    // Wall clock seconds, which `usage` compares with `since`; the spacing and the rates use the
    // steady clock, so a clock change does not bend them.
    s.at = d.env().now_ms() / 1000;
    std::map<int, double> cpu_now;
    for (const auto& [pid, stat] : read) cpu_now[pid] = stat.cpu_secs;

    std::lock_guard lock(m.mutex);
    // A tick and an ask (or two asks) may both have passed the first look:
    // the later one finds the newer reading and adds nothing, rather than a
    // rate over a millisecond.
    if (m.last && now - m.last->at < std::chrono::seconds(1)) return;
    // Without an earlier reading the sample still carries memory, people and frames, but no rates
    // or door bytes are worked out.
    if (m.last) {
        const double elapsed = std::max(0.001, std::chrono::duration<double>(now - m.last->at).count());
        s.cpu = rate(*m.last, elapsed, self, cpu_now);
        s.frames_cpu = rate(*m.last, elapsed, outside.arbiter_pid, cpu_now);
        // Bytes since the last reading, not per second: a counter going from 1000 to 6000 gives
        // 5000 however long that took.
        s.door_in = grown(door_in, m.last->door_in);
        s.door_out = grown(door_out, m.last->door_out);
    }
    // Must follow the rates: it overwrites the reading they compare with and moves `cpu_now` away.
    m.last = meter::Reading{now, std::move(cpu_now), door_in, door_out};
    if (const auto own = read.find(self); own != read.end()) s.mem = own->second.rss;
    if (outside.arbiter_pid)
        if (const auto arbiter = read.find(*outside.arbiter_pid); arbiter != read.end())
            s.frames_mem = arbiter->second.rss;
    s.relay = outside.relay;
    s.people = people;
    s.frames = outside.frames;
    // Dropping the oldest first keeps the ring at `k_kept` samples or fewer.
    if (m.ring.size() >= meter::k_kept) m.ring.pop_front();
    // Sent before the move below empties `s`, and under the mutex, so that listeners get the lines
    // in the ring's order.
    m.lines.send(to_compact(s.to_json()));
    m.ring.push_back(std::move(s));
}

ordered_json usage(Daemon& d, std::uint64_t since) {
    meter::Meter& m = d.meter();
    const Clock::time_point now = d.env().steady_now();
    bool fresh = false;
    {
        std::lock_guard lock(m.mutex);
        // Looking and storing under one lock means that of two asks arriving together only the
        // first finds the old time and takes a sample.
        fresh = !m.last_ask || now - *m.last_ask >= k_asked_for;
        m.last_ask = now;
    }
    // Outside the lock, because `sample` takes the same mutex.
    if (fresh) sample(d);
    ordered_json samples = ordered_json::array();
    {
        std::lock_guard lock(m.mutex);
        // Strictly newer: with samples at 95, 100 and 105, a `since` of 100 gives only the last,
        // so a caller can pass the newest `at` it holds.
        for (const auto& s : m.ring)
            if (s.at > since) samples.push_back(s.to_json());
    }
    const unsigned cores = cores_given();
    const auto memory = status::memory().total;
    ordered_json out = ordered_json::object();
    out["cores"] = cores;
    out["every"] = meter::k_every;
    out["memory"] = memory ? ordered_json(*memory) : ordered_json(nullptr);
    out["samples"] = std::move(samples);
    return out;
}

json stats(Daemon& d) {
    std::uint64_t open = 0, files = 0, frames = 0;
    for (const ordered_json& entry : list(d)) {
        if (!entry.value("open", false) || !entry.contains("address") || !entry["address"].is_string()) continue;
        const std::string address = entry["address"].get<std::string>();
        if (!space(d, address)) continue;  // a copy of someone else's
        ++open;
        const auto live = live_space(d, address);
        // Such a space is already counted as open; it only adds no files or frames.
        if (!live) continue;
        live->published.read([&](const auto& published) {
            for (const auto& [at, targets] : published)
                for (const door::PublishedTarget& target : targets) {
                    if (target.target.starts_with("frames/")) ++frames;
                    else if (at != address) ++files;  // the space's own record is counted as the space
                }
        });
    }
    const std::uint64_t computer = running_door(d) ? 1 : 0;
    const bool arbiter = d.arbiter_slot().current() != nullptr;
    const bool person_public = d.keeper().public_profile.value_or(false);
    json records = json::object();
    records["computer"] = computer;
    records["files"] = files;
    records["frames"] = frames;
    records["person"] = 1;
    records["person_public"] = person_public;
    records["spaces"] = open;
    // Two open spaces, three files, one frame and a running door make 2 + 3 + 1 + 1 + 1 = 8, the
    // last 1 being the person. `person_public` is a flag and adds nothing.
    records["total"] = open + files + frames + computer + 1;
    json out = json::object();
    out["arbiter"] = arbiter;
    out["data_bytes"] = dir_bytes(d.dir());
    out["open"] = open;
    out["opening"] = d.opening.load();
    out["owner_sessions"] = d.owner().sessions.size();
    out["records"] = std::move(records);
    // Wider than the `spaces` in `records`: closed spaces and copies count here too.
    out["spaces"] = list(d).size();
    const auto up = std::chrono::duration_cast<std::chrono::seconds>(d.env().steady_now() - d.started()).count();
    // A negative difference is raised to 0 before the cast to unsigned.
    out["uptime_secs"] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, up));
    return out;
}

void meter_tick(Daemon& d) {
    meter::Meter& m = d.meter();
    bool wanted = m.lines.receiver_count() > 0;
    {
        std::lock_guard lock(m.mutex);
        if (!wanted && m.last_ask) wanted = d.env().steady_now() - *m.last_ask < k_asked_for;
        // Only the reading goes; the ring keeps its samples for later asks. A reading kept over a
        // ten-minute pause would make the next rate an average of those ten minutes.
        if (!wanted) m.last.reset();
    }
    if (wanted) sample(d);
}

void start_meter_loop(const std::shared_ptr<Daemon>& d) {
    every(d, std::chrono::seconds(0), std::chrono::seconds(meter::k_every), [](Daemon& daemon) { meter_tick(daemon); });
}

}  // namespace tarnwick::daemon
