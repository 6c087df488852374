#include "daemon/usage.hpp"

#include <sched.h>
#include <unistd.h>

#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/tasks.hpp"
#include "diag/meter.hpp"

namespace tarnwick::daemon {
namespace {

using Clock = std::chrono::steady_clock;

// What is read beyond the daemon: the arbiter's process and the
// reflector's relay budget; its running folders come with the area that
// keeps them.
struct Outside {
    std::optional<int> arbiter_pid;
    std::uint64_t frames = 0;
    std::optional<ordered_json> relay;
};

Outside read_outside(Daemon& d) {
    Outside outside;
    outside.arbiter_pid = d.arbiter_slot().pid();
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

std::optional<float> rate(const meter::Reading& last, double elapsed, std::optional<int> pid,
                          const std::map<int, double>& now) {
    if (!pid) return std::nullopt;
    const auto before = last.cpu_secs.find(*pid);
    const auto after = now.find(*pid);
    if (before == last.cpu_secs.end() || after == now.end()) return std::nullopt;
    const double percent = 100.0 * (after->second - before->second) / elapsed;
    return static_cast<float>(percent < 0 ? 0 : percent);
}

std::uint64_t grown(std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : 0; }

}  // namespace

unsigned cores_given() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

std::array<std::uint32_t, 3> people_now(Daemon&) {
    // Telling visitors apart by tie (the person's own, members, others) is
    // the diagnostics' count, not built yet: none is counted meanwhile.
    return {0, 0, 0};
}

void sample(Daemon& d) {
    meter::Meter& m = d.meter();
    const Outside outside = read_outside(d);
    const auto people = people_now(d);
    const int self = static_cast<int>(::getpid());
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
    s.at = d.env().now_ms() / 1000;
    std::map<int, double> cpu_now;
    for (const auto& [pid, stat] : read) cpu_now[pid] = stat.cpu_secs;

    std::lock_guard lock(m.mutex);
    if (m.last) {
        const double elapsed = std::max(0.001, std::chrono::duration<double>(now - m.last->at).count());
        s.cpu = rate(*m.last, elapsed, self, cpu_now);
        s.frames_cpu = rate(*m.last, elapsed, outside.arbiter_pid, cpu_now);
        s.door_in = grown(door_in, m.last->door_in);
        s.door_out = grown(door_out, m.last->door_out);
    }
    m.last = meter::Reading{now, std::move(cpu_now), door_in, door_out};
    if (const auto own = read.find(self); own != read.end()) s.mem = own->second.rss;
    if (outside.arbiter_pid)
        if (const auto arbiter = read.find(*outside.arbiter_pid); arbiter != read.end())
            s.frames_mem = arbiter->second.rss;
    s.relay = outside.relay;
    s.people = people;
    s.frames = outside.frames;
    if (m.ring.size() >= meter::k_kept) m.ring.pop_front();
    m.lines.send(to_compact(s.to_json()));
    m.ring.push_back(std::move(s));
}

ordered_json usage(Daemon& d, std::uint64_t since) {
    meter::Meter& m = d.meter();
    const Clock::time_point now = d.env().steady_now();
    bool fresh = false;
    {
        std::lock_guard lock(m.mutex);
        fresh = !m.last_ask || now - *m.last_ask >= k_asked_for;
        m.last_ask = now;
    }
    if (fresh) sample(d);
    ordered_json samples = ordered_json::array();
    {
        std::lock_guard lock(m.mutex);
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

void meter_tick(Daemon& d) {
    meter::Meter& m = d.meter();
    bool wanted = m.lines.receiver_count() > 0;
    {
        std::lock_guard lock(m.mutex);
        if (!wanted && m.last_ask) wanted = d.env().steady_now() - *m.last_ask < k_asked_for;
        if (!wanted) m.last.reset();
    }
    if (wanted) sample(d);
}

void start_meter_loop(const std::shared_ptr<Daemon>& d) {
    every(d, std::chrono::seconds(0), std::chrono::seconds(meter::k_every), [](Daemon& daemon) { meter_tick(daemon); });
}

}  // namespace tarnwick::daemon
