/*
 * Signs space and person records under sequence numbers kept per address, stores the signed bodies
 * for local reading, and pushes packets to relays on one thread per relay. For a space, store_with
 * draws a number, fitted shortens the executor list until the packet can be signed, and
 * publish_with adds the push. For the person, a current record may stand instead of a new one. In
 * a push, each thread waits for its relay's token, takes the lane for that relay and address,
 * drops a superseded packet, then puts with retries. Numbers, tokens, lanes, landings and room
 * each have their own mutex.
 */
#include "substrate/publisher.hpp"

#include <thread>

#include "diag/trace.hpp"
#include "substrate/text.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"

namespace tarnwick::hail {
namespace {

constexpr double k_bucket_size = 80;      // packets a relay takes at once
constexpr double k_refill_per_second = 16;  // and then each second
constexpr int k_put_attempts = 5;
constexpr double k_max_rate_wait = 5;  // seconds

std::string room_for(std::size_t kept, std::size_t wanted) {
    return "this space's record has room for " + std::to_string(kept) + " of the " + std::to_string(wanted) +
           " computers it's on; the rest are found only through another copy of the space";
}
constexpr std::string_view k_room_again = "this space's record lists every computer it's on again";

Error record_failure(const RecordError& e) { return Error(e); }

std::uint64_t millis_between(publisher::Clock::Instant from, publisher::Clock::Instant to) {
    // An equal or reversed pair gives 0, so the cast below can't turn a negative count into a huge
    // one. Part milliseconds are cut off: 1.9 ms gives 1.
    if (to <= from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

namespace publisher {

Clock Clock::system() {
    Clock c;
    c.now = [] { return std::chrono::steady_clock::now(); };
    c.unix_seconds = [] {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
        // A wall clock set before 1970 reads as 0; a wrapped negative would become an enormous
        // sequence number.
        return secs < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(secs);
    };
    c.sleep = [](Seconds d) {
        if (d.count() > 0) std::this_thread::sleep_for(d);
    };
    return c;
}

// Only a 409 and a rate limit are retried; other errors, Newer among them, go back at once.
// Conflicts wait 1, 2, 4 and 8 seconds, so the fifth and last attempt comes after 15 seconds of
// waiting.
std::expected<void, RelayError> put_patiently(std::string_view relay, const SignedPacket& packet, const Clock& clock) {
    for (int attempt = 1;; ++attempt) {
        auto result = relay::publish(relay, packet);
        if (result || attempt == k_put_attempts) return result;
        const RelayError& e = result.error();
        const double doubling = static_cast<double>(1u << (attempt - 1));
        double wait = 0;
        if (e.kind == RelayError::Status && e.status == 409) {
            wait = doubling;
        } else if (e.kind == RelayError::RateLimited) {
            wait = e.wait ? static_cast<double>(*e.wait) : doubling;
            // The cap holds for the relay's own figure and for the doubling alike: after the
            // fourth attempt, 8 seconds becomes 5.
            if (wait > k_max_rate_wait) wait = k_max_rate_wait;
        } else {
            return result;
        }
        clock.sleep(Clock::Seconds(wait));
    }
}

// Lets person compare two records by content, since a fresh signing changes the number and time
// even when nothing else did.
PersonRecord bare(PersonRecord record) {
    record.user_pk.clear();
    record.seq = 0;
    record.published_at = 0;
    return record;
}

}  // namespace publisher

std::optional<Bytes> RecordBodies::get(const std::string& address) const {
    std::lock_guard lock(mutex_);
    auto it = bodies_.find(address);
    if (it == bodies_.end()) return std::nullopt;
    return it->second;
}

void RecordBodies::put(const std::string& address, Bytes body) {
    std::lock_guard lock(mutex_);
    bodies_[address] = std::move(body);
}

Publisher::Publisher(std::vector<std::string> relays, Clock clock) : relays_(std::move(relays)), clock_(std::move(clock)) {}

std::string Publisher::address_for(const SigningKey& key) { return record::encode_pk(key.public_key()); }

// Gives the floor or one past the last number, whichever is higher. With the Unix time as floor,
// two signings in second 1000 get 1000 and 1001. The number is used up even if the signing that
// follows fails.
std::uint64_t Publisher::next_seq(const std::string& address, std::uint64_t floor) {
    std::lock_guard lock(seqs_mutex_);
    auto it = seqs_.find(address);
    const std::uint64_t seq = it == seqs_.end() ? floor : std::max(floor, it->second + 1);
    seqs_[address] = seq;
    return seq;
}

RecordResult<Publisher::Fitted> Publisher::fitted(const DoorSpec& spec, Door door, std::uint64_t published_at,
                                                  std::uint64_t seq, Own own_place) const {
    std::vector<Executor> list;
    const bool own_first = own_place == Own::first;
    if (own_first) {
        Executor own;
        // All three locks are held together so that no writer changes one value while the others
        // are being read. Code that holds several of them at once must take them in this same
        // order to avoid a deadlock.
        std::shared_lock relay_lock(spec.relay_url->mutex());
        std::shared_lock addrs_lock(spec.direct_addrs->mutex());
        std::shared_lock cert_lock(spec.cert_hash->mutex());
        own.relay_url = spec.relay_url->unlocked();
        own.direct_addrs = spec.direct_addrs->unlocked();
        own.cert_hash = base64url_encode(spec.cert_hash->unlocked());
        own.envelope_base = spec.envelope_base;
        list.push_back(std::move(own));
    }
    {
        std::shared_lock lock(spec.executors->mutex());
        const auto& listed = spec.executors->unlocked();
        for (std::size_t i = 0; i < listed.size(); ++i) {
            // Only the leading executor carries its full details. With the own executor left out,
            // that is the first listed one; the others shrink to their device key, which saves
            // room in the packet.
            if (!own_first && i == 0) {
                list.push_back(listed[i]);
            } else {
                Executor reduced;
                reduced.device_pk = listed[i].device_pk;
                list.push_back(std::move(reduced));
            }
        }
    }
    // Priority follows list order and stops at 255, the most a byte holds, so entry 300 gets 255
    // and doesn't wrap to 44.
    for (std::size_t i = 0; i < list.size(); ++i)
        list[i].priority = spec.equal_priority ? 0 : static_cast<std::uint8_t>(std::min<std::size_t>(i, 255));
    const std::size_t wanted = list.size();

    // Signs again with one executor fewer until the packet fits, dropping from the end so that the
    // leading ones survive. Five wanted and two dropped gives kept 3, wanted 5.
    while (true) {
        FrameRecord record;
        record.seq = seq;
        record.published_at = published_at;
        record.open = door == Door::open;
        record.manifest_hash = spec.manifest_hash;
        record.hours = spec.hours;
        record.executors = list;
        const std::optional<CapabilityKey> capability = spec.capability->read();
        auto packet = capability ? record.sign_sealed(spec.key, *capability) : record.sign(spec.key);
        if (packet) return Fitted{std::move(*packet), list.size(), wanted};
        const RecordError& e = packet.error();
        const bool too_large = e.kind == RecordError::Packet && e.packet.kind == PacketError::TooLarge;
        // Errors other than size can't be cured by a shorter list, and an empty list leaves
        // nothing to drop, so both end the loop.
        if (!too_large || list.empty()) return std::unexpected(e);
        list.pop_back();
    }
}

// Speaks only when the state changes: a first (3, 5) is reported, a second is silent, (4, 5) is
// reported again. A full fit is announced only if a shortage was on record.
void Publisher::keep_room(const std::string& address, std::size_t kept, std::size_t wanted) {
    std::optional<std::string> message;
    {
        std::lock_guard lock(rooms_mutex_);
        if (kept == wanted) {
            if (rooms_.erase(address) > 0) message = std::string(k_room_again);
        } else {
            auto it = rooms_.find(address);
            if (it == rooms_.end() || it->second != std::pair{kept, wanted}) {
                rooms_[address] = {kept, wanted};
                message = room_for(kept, wanted);
            }
        }
    }
    // Reported after the lock is released, so logging doesn't hold up other users of rooms_.
    if (message) diag(address, *message);
}

// Empty both when the last open record fitted and when none was signed yet.
std::optional<std::pair<std::size_t, std::size_t>> Publisher::room(const std::string& address) const {
    std::lock_guard lock(rooms_mutex_);
    auto it = rooms_.find(address);
    if (it == rooms_.end()) return std::nullopt;
    return it->second;
}

Result<SignedPacket> Publisher::store_with(const DoorSpec& spec, Door door, Own own) {
    const std::uint64_t now = clock_.unix_seconds();
    const std::string address = address_for(spec.key);
    const std::uint64_t seq = next_seq(address, now);
    auto fit = fitted(spec, door, now, seq, own);
    if (!fit) return std::unexpected(record_failure(fit.error()));
    // A closed door's record leaves the noted shortage as it was.
    if (door == Door::open) keep_room(address, fit->kept, fit->wanted);
    records_->put(address, fit->packet.body);
    return std::move(fit->packet);
}

// Succeeds once the packet is signed and stored, even if no relay took it; landed_within tells
// whether a push landed.
Result<SignedPacket> Publisher::publish_with(const DoorSpec& spec, Door door, Own own) {
    SignedPacket packet = TRY(store_with(spec, door, own));
    push_among(relays_, packet, NewerHeld::counts);
    return packet;
}

bool Publisher::landed_within(const std::string& address, std::chrono::steady_clock::duration within) const {
    const auto now = clock_.now();
    std::lock_guard lock(landed_mutex_);
    auto it = landed_.find(address);
    return it != landed_.end() && now - it->second < within;
}

Result<SignedPacket> Publisher::person(const PersonBuilder& builder, const SigningKey& key, Source source,
                                       std::uint64_t max_age) {
    const bool from_relays = source == Source::relays;
    // Held through the fetch, the signing and the push, so two calls can't both judge the same
    // current record and each sign a successor.
    std::lock_guard person(person_lock_);
    const std::uint64_t now = clock_.unix_seconds();
    const std::string address = address_for(key);

    std::optional<SignedPacket> current;
    if (from_relays) {
        // Only the first relay is asked. A failed fetch leaves current empty, which leads to a new
        // record.
        if (!relays_.empty())
            if (auto fetched = relay::resolve(relays_.front(), address)) current = std::move(*fetched);
    } else if (auto body = records_->get(address)) {
        if (auto kept = SignedPacket::from_relay(address, *body)) current = std::move(*kept);
    }

    PersonRecord candidate = builder();
    // This trial signing, with the builder's own number and time, is for comparison only: both
    // sides then pass through open_person before their contents are compared.
    const auto signed_candidate = PersonRecord::sign(candidate, key);
    if (!signed_candidate) return std::unexpected(record_failure(signed_candidate.error()));

    bool stands = false;
    if (current) {
        const auto held = current->open_person();
        const auto fresh = signed_candidate->open_person();
        // Two records that both fail to open also count as the same, but a relay's record must
        // open to stand, since its age is needed.
        const bool same = (held && fresh && publisher::bare(*held) == publisher::bare(*fresh)) || (!held && !fresh);
        if (same && !from_relays) {
            stands = true;
        } else if (same && held) {
            // A record from a relay is renewed once it is 90 % as old as allowed.
            const std::uint64_t at = held->published_at;
            // With max_age 1000 a record stands up to age 899 and is renewed from 900. The first
            // test keeps a time in the future from underflowing the subtraction.
            stands = at <= now && now - at < max_age - max_age / 10;
        }
    }
    if (stands) {
        next_seq(address, current->seq);
        // Makes a record fetched from a relay available locally too. Nothing is pushed on this
        // path.
        records_->put(address, current->body);
        return std::move(*current);
    }

    // Number and time are part of what is signed, so the record has to be signed again after they
    // are set.
    candidate.seq = next_seq(address, now);
    candidate.published_at = now;
    auto fresh = PersonRecord::sign(candidate, key);
    if (!fresh) return std::unexpected(record_failure(fresh.error()));
    records_->put(address, fresh->body);
    push_among(relays_, *fresh, NewerHeld::checked);
    return std::move(*fresh);
}

// Pushing.

Publisher::Clock::Seconds Publisher::turn(const std::string& relay) {
    const auto now = clock_.now();
    std::lock_guard lock(buckets_mutex_);
    auto [it, fresh] = buckets_.try_emplace(relay, Bucket{k_bucket_size, now});
    Bucket& b = it->second;
    if (!fresh) {
        const double elapsed = std::chrono::duration<double>(now - b.last).count();
        // The time was read before the lock, so another thread may have stored a later one; a
        // negative gap must not take tokens away.
        if (elapsed > 0) b.tokens += elapsed * k_refill_per_second;
    }
    if (b.tokens > k_bucket_size) b.tokens = k_bucket_size;
    // The balance may go below zero, which books a later slot for each waiting caller. After 80
    // packets at one instant, the 81st leaves -1 and waits 1/16 second, the 96th a full second.
    b.tokens -= 1;
    b.last = now;
    return Clock::Seconds(b.tokens < 0 ? -b.tokens / k_refill_per_second : 0);
}

// Hands out the mutex unlocked; the caller locks it after lanes_mutex_ is released, so a slow push
// blocks only its own relay and address.
std::shared_ptr<std::mutex> Publisher::lane(const std::string& relay, const std::string& address) {
    std::lock_guard lock(lanes_mutex_);
    auto& slot = lanes_[{relay, address}];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

bool Publisher::superseded(const SignedPacket& packet) const {
    std::lock_guard lock(seqs_mutex_);
    auto it = seqs_.find(packet.address);
    // Strictly greater, so a packet holding the latest number isn't superseded by itself.
    return it != seqs_.end() && it->second > packet.seq;
}

bool Publisher::held_there(const std::string& relay, const SignedPacket& packet) {
    const auto fetched = relay::resolve(relay, packet.address);
    if (!fetched) return false;
    // An identical body means the relay has this very packet, despite its answer.
    if (fetched->body == packet.body) return true;
    // Sign the next record of the address above what the relay holds.
    std::lock_guard lock(seqs_mutex_);
    std::uint64_t& entry = seqs_[packet.address];
    // Only ever raises the entry. If the clock says 1000 and the relay holds 1500, next_seq then
    // gives 1501. The present packet still counts as not held.
    if (fetched->seq > entry) entry = fetched->seq;
    return false;
}

void Publisher::push_one(const std::string& relay, const SignedPacket& packet, NewerHeld newer,
                         const std::string& trace_id, std::atomic<std::size_t>& held) {
    // The wait comes before the lane is taken, so a paced thread doesn't block the lane while it
    // sleeps.
    clock_.sleep(turn(relay));
    const auto lane_lock = lane(relay, packet.address);
    std::lock_guard lane_held(*lane_lock);
    // Checked inside the lane, because a newer record may have been signed during the wait;
    // putting the older one after it would be useless.
    if (superseded(packet)) {
        trace::refresh(trace_id, relay, packet.address, "skipped", 0, "superseded");
        ++held;
        return;
    }
    const auto started = clock_.now();
    const auto result = publisher::put_patiently(relay, packet, clock_);
    std::string outcome = "ready", reason = "stored";
    if (!result) {
        if (result.error().kind == RelayError::Newer) {
            reason = "newer-held";
            // The order matters: the relay is fetched from only when neither cheaper test has
            // settled the question.
            const bool holds = newer == NewerHeld::counts || superseded(packet) || held_there(relay, packet);
            outcome = holds ? "ready" : "failed";
        } else {
            outcome = "failed";
            reason = result.error().message();
        }
    }
    trace::refresh(trace_id, relay, packet.address, outcome, millis_between(started, clock_.now()), reason);
    if (outcome == "ready") ++held;
}

// Returns how many relays count as holding the packet; 0 also covers an empty list and publishing
// not being allowed. Blocks until the slowest relay is done.
std::size_t Publisher::push_among(const std::vector<std::string>& relays, const SignedPacket& packet, NewerHeld newer) {
    if (relays.empty()) return 0;
    const std::string trace_id = random_hex(4);
    if (!relay::publish_allowed()) {
        trace::refresh(trace_id, std::nullopt, packet.address, "skipped", 0, "publish-not-allowed");
        return 0;
    }
    std::atomic<std::size_t> held{0};
    std::vector<std::thread> threads;
    threads.reserve(relays.size());
    for (const auto& r : relays) threads.emplace_back([&, r] { push_one(r, packet, newer, trace_id, held); });
    // The threads refer to held, trace_id and the packet, so they must be joined before this
    // function returns.
    for (auto& t : threads) t.join();
    const std::size_t count = held.load();
    if (count > 0) {
        const auto now = clock_.now();
        std::lock_guard lock(landed_mutex_);
        landed_[packet.address] = now;
    }
    return count;
}

}  // namespace tarnwick::hail
