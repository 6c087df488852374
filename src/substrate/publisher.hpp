#pragma once
// The record publisher: signs the records of spaces, of this device and of
// the person with rising sequence numbers, fits as many executors as the
// value allows, keeps the latest body of every address for the local web
// server, and pushes each packet to every record relay with pacing, per
// (relay, address) lanes and patient retries. Blocking throughout.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "substrate/capability.hpp"
#include "substrate/executor.hpp"
#include "substrate/frame_record.hpp"
#include "substrate/person_record.hpp"
#include "substrate/relay.hpp"
#include "substrate/signed_packet.hpp"
#include "util/result.hpp"

namespace tarnwick::hail {

namespace publisher {

// A value behind a read-write lock, shared with the live state of a door.
template <class T>
class Shared {
public:
    explicit Shared(T value) : value_(std::move(value)) {}
    T read() const {
        std::shared_lock lock(mutex_);
        return value_;
    }
    void write(T value) {
        std::unique_lock lock(mutex_);
        value_ = std::move(value);
    }
    // Changes the value in place under the write lock; gives what `change` gives.
    template <class Change>
    decltype(auto) update(Change&& change) {
        std::unique_lock lock(mutex_);
        return std::forward<Change>(change)(value_);
    }
    std::shared_mutex& mutex() const { return mutex_; }
    const T& unlocked() const { return value_; }

private:
    mutable std::shared_mutex mutex_;
    T value_;
};

template <class T>
std::shared_ptr<Shared<T>> shared(T value) {
    return std::make_shared<Shared<T>>(std::move(value));
}

// The publisher's clocks: a steady one for pacing, waits and landings, the
// wall clock in Unix seconds for sequence numbers and record times, and a
// sleep. Tests pass their own.
struct Clock {
    using Instant = std::chrono::steady_clock::time_point;
    using Seconds = std::chrono::duration<double>;
    std::function<Instant()> now;
    std::function<std::uint64_t()> unix_seconds;
    std::function<void(Seconds)> sleep;

    static Clock system();
};

// Puts the packet with up to five attempts, waiting between them on a
// conflict or a rate limit; the last relay error otherwise.
std::expected<void, RelayError> put_patiently(std::string_view relay, const SignedPacket& packet, const Clock& clock);

// The record's content alone: no key, sequence number or time.
PersonRecord bare(PersonRecord record);

}  // namespace publisher

// What the daemon hands in to have one address's record signed.
struct DoorSpec {
    explicit DoorSpec(SigningKey signing_key) : key(std::move(signing_key)) {}

    SigningKey key;
    std::string hours;
    std::optional<std::string> manifest_hash;
    std::shared_ptr<publisher::Shared<std::optional<std::string>>> relay_url =
        publisher::shared(std::optional<std::string>());
    std::shared_ptr<publisher::Shared<std::vector<std::string>>> direct_addrs =
        publisher::shared(std::vector<std::string>());
    std::shared_ptr<publisher::Shared<std::array<std::uint8_t, 32>>> cert_hash =
        publisher::shared(std::array<std::uint8_t, 32>{});
    std::optional<std::string> envelope_base;
    std::shared_ptr<publisher::Shared<std::vector<Executor>>> executors = publisher::shared(std::vector<Executor>());
    std::shared_ptr<publisher::Shared<std::optional<CapabilityKey>>> capability =
        publisher::shared(std::optional<CapabilityKey>());
    bool equal_priority = false;
};

// The latest packet body of every address, shared with the local web server.
class RecordBodies {
public:
    std::optional<Bytes> get(const std::string& address) const;
    void put(const std::string& address, Bytes body);

private:
    mutable std::mutex mutex_;
    std::map<std::string, Bytes> bodies_;
};

// Whether the door behind a space record is open.
enum class Door { closed, open };
// Whether the device's own executor leads the record's list, or is left out
// so that the listed executors alone make it.
enum class Own { first, left_out };
// How a push counts a relay that answers it holds a newer record: as held,
// or only when the packet was superseded here or the relay holds it after all.
enum class NewerHeld { counts, checked };
// Where the person record that may still stand is read from.
enum class Source { kept, relays };

class Publisher {
public:
    using Clock = publisher::Clock;

    explicit Publisher(std::vector<std::string> relays, Clock clock = Clock::system());

    static std::string address_for(const SigningKey& key);
    std::uint64_t next_seq(const std::string& address, std::uint64_t floor);

    Result<SignedPacket> store_with(const DoorSpec& spec, Door door, Own own);
    Result<SignedPacket> store(const DoorSpec& spec, Door door) { return store_with(spec, door, Own::first); }
    Result<SignedPacket> publish(const DoorSpec& spec, Door door) { return publish_with(spec, door, Own::first); }
    Result<SignedPacket> publish_with(const DoorSpec& spec, Door door, Own own);

    std::size_t push(const SignedPacket& packet) { return push_among(relays_, packet, NewerHeld::checked); }
    std::size_t push_among(const std::vector<std::string>& relays, const SignedPacket& packet, NewerHeld newer);
    bool landed_within(const std::string& address, std::chrono::steady_clock::duration within) const;

    using PersonBuilder = std::function<PersonRecord()>;
    Result<SignedPacket> person(const PersonBuilder& builder, const SigningKey& key, Source source,
                                std::uint64_t max_age);

    struct Fitted {
        SignedPacket packet;
        std::size_t kept = 0;
        std::size_t wanted = 0;
    };
    RecordResult<Fitted> fitted(const DoorSpec& spec, Door door, std::uint64_t published_at, std::uint64_t seq,
                                Own own) const;

    Clock::Seconds turn(const std::string& relay);
    std::shared_ptr<std::mutex> lane(const std::string& relay, const std::string& address);
    bool superseded(const SignedPacket& packet) const;
    bool held_there(const std::string& relay, const SignedPacket& packet);

    const std::vector<std::string>& relays() const { return relays_; }
    std::shared_ptr<RecordBodies> records() const { return records_; }
    // (kept, wanted) while the address's record is short of room.
    std::optional<std::pair<std::size_t, std::size_t>> room(const std::string& address) const;

private:
    struct Bucket {
        double tokens = 0;
        Clock::Instant last;
    };

    void push_one(const std::string& relay, const SignedPacket& packet, NewerHeld newer, const std::string& trace_id,
                  std::atomic<std::size_t>& held);
    void keep_room(const std::string& address, std::size_t kept, std::size_t wanted);

    const std::vector<std::string> relays_;
    const Clock clock_;
    std::shared_ptr<RecordBodies> records_ = std::make_shared<RecordBodies>();

    mutable std::mutex seqs_mutex_;
    std::map<std::string, std::uint64_t> seqs_;
    std::mutex buckets_mutex_;
    std::map<std::string, Bucket> buckets_;
    std::mutex lanes_mutex_;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<std::mutex>> lanes_;
    std::mutex person_lock_;
    mutable std::mutex landed_mutex_;
    std::map<std::string, Clock::Instant> landed_;
    mutable std::mutex rooms_mutex_;
    std::map<std::string, std::pair<std::size_t, std::size_t>> rooms_;
};

}  // namespace tarnwick::hail
