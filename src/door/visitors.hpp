#pragma once
// The registry of current visits to the spaces this daemon serves: one per
// door connection, per visitor behind the reflector bridge and per
// signed-in visitor through the sealed envelope. It counts bytes, remembers
// who signed in and which frame sessions were named or watched, slows
// relayed visits that keep sending empty SYNC requests, and lists the visits
// for the owner's views. One mutex, held only for map work; what it tells
// the daemon (a change notice, a visitor who left) is called after the
// mutex is released.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/roles.hpp"
#include "util/env.hpp"
#include "util/json.hpp"

namespace tarnwick::door {

enum class Wire { door, bridge, envelope };
enum class Tie { yours, member, other };
const char* to_string(Wire wire);
const char* to_string(Tie tie);

inline constexpr std::chrono::seconds k_visit_idle{60};
inline constexpr std::size_t k_envelope_visits_max = 4'096;
inline constexpr std::size_t k_evicted_per_sweep = 1'024;
inline constexpr double k_sync_drain_per_second = 40.0 / 60.0;
inline constexpr double k_sync_free_level = 40;
inline constexpr std::chrono::milliseconds k_sync_pause_max{3'000};

// What the registry asks of the daemon.
struct VisitorsHooks {
    // Runs the function once after a second on the daemon's runtime; false
    // when it cannot (no runtime): no notice is then on its way.
    std::function<bool(std::function<void()>)> after_a_second;
    // Announces "visitors" on the change feed.
    std::function<void()> changed;
    // The visitor left the space: its presence goes.
    std::function<void(const std::string& address, const std::string& person, const std::string& signer)> left;
};

// One listed visit.
struct Visiting {
    std::string address;
    Wire wire = Wire::door;
    std::optional<std::string> did;
    std::optional<std::string> device;
    bool copy = false;
    std::uint64_t since = 0;
    std::uint64_t idle = 0;
    std::vector<std::string> frames;
    std::uint64_t watching = 0;
    bool relayed = false;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;

    ordered_json to_json() const;
    Tie tie(const std::vector<std::string>& own_dids, const roles::MemberList* roster) const;
};

// Who a request speaks for, as the registry keeps it.
struct Who {
    std::string person;
    std::string signer;
    std::string token;
};

// The visit a request belongs to.
struct VisitOf {
    enum class Kind { none, registered, envelope };
    Kind kind = Kind::none;
    std::uint64_t id = 0;
    static VisitOf none() { return {}; }
    static VisitOf registered(std::uint64_t id) { return {Kind::registered, id}; }
    static VisitOf envelope() { return {Kind::envelope, 0}; }
};

class Visitors;

// Kept by a door connection or a bridge visitor for its lifetime.
class Held {
public:
    Held(std::weak_ptr<Visitors> registry, std::uint64_t id) : registry_(std::move(registry)), id_(id) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();
    std::uint64_t id() const { return id_; }

private:
    std::weak_ptr<Visitors> registry_;
    std::uint64_t id_;
};

// Kept by a watch for its lifetime.
struct Watching {
    Watching(std::weak_ptr<Visitors> registry, std::uint64_t id, std::optional<std::string> frame)
        : registry(std::move(registry)), id(id), frame(std::move(frame)) {}
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;
    ~Watching();

    std::weak_ptr<Visitors> registry;
    std::uint64_t id;
    std::optional<std::string> frame;
};

// Always owned by a shared pointer (registrations hold it weakly).
class Visitors : public std::enable_shared_from_this<Visitors> {
public:
    explicit Visitors(VisitorsHooks hooks, Env& env = Env::system()) : hooks_(std::move(hooks)), env_(env) {}

    std::unique_ptr<Held> open(std::string address, Wire wire, bool relayed);
    // (whether the request was noted, its visit id).
    std::pair<bool, std::uint64_t> note(VisitOf visit, std::string_view address, const std::optional<Who>& who,
                                        bool copy, const std::optional<std::string>& frame);
    void moved(std::uint64_t id, std::uint64_t in, std::uint64_t out);
    // The pause before an idle SYNC's reply goes out, if any.
    std::optional<std::chrono::milliseconds> asked_sync(std::uint64_t id, bool idle);
    std::unique_ptr<Watching> watch(std::uint64_t id, std::optional<std::string> frame);
    std::optional<std::string> way_of(std::uint64_t id) const;
    std::optional<std::string> wire_of(std::uint64_t id) const;
    std::vector<Visiting> list();
    void tell();

    std::size_t size() const;

private:
    friend class Held;
    friend struct Watching;
    using Instant = std::chrono::steady_clock::time_point;
    struct Visit {
        std::string address;
        std::optional<std::pair<std::string, std::string>> who;
        Instant last;
        double level = 0;
        Instant level_at;
        std::map<std::string, Instant> frames;
        std::map<std::optional<std::string>, std::uint32_t> watching;
        std::uint64_t bytes_in = 0;
        std::uint64_t bytes_out = 0;
        std::uint64_t since = 0;
        bool relayed = false;
        bool held = false;
        bool copy = false;
        bool noted = false;
        Wire wire = Wire::door;
    };
    Visit fresh_visit(std::string address, Wire wire, bool relayed, bool held);
    void sweep(Instant now);
    void drop_held(std::uint64_t id);
    void drop_watching(std::uint64_t id, const std::optional<std::string>& frame);

    VisitorsHooks hooks_;
    Env& env_;
    mutable std::mutex mutex_;
    std::map<std::uint64_t, Visit> visits_;
    std::map<std::pair<std::string, std::string>, std::uint64_t> index_;
    std::atomic<std::uint64_t> next_{1};
    std::atomic<bool> telling_{false};
};

}  // namespace tarnwick::door
