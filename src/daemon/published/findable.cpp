#include "daemon/published/findable.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "daemon/caches.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/published/things.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/ways/ways.hpp"
#include "daemon/runtime.hpp"
#include "substrate/publisher.hpp"
#include "substrate/relay.hpp"

namespace tarnwick::daemon {
namespace findable {
namespace {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void take(std::uint64_t m, int c) {
        v3 ^= m;
        for (int i = 0; i < c; ++i) round();
        v0 ^= m;
    }
};

std::uint64_t le64(const std::uint8_t* p) {
    std::uint64_t out = 0;
    for (int i = 7; i >= 0; --i) out = (out << 8) | p[i];
    return out;
}

}  // namespace

std::uint64_t sip_hash(const std::array<std::uint8_t, 16>& key, std::string_view data, int c, int d) {
    const std::uint64_t k0 = le64(key.data());
    const std::uint64_t k1 = le64(key.data() + 8);
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    const std::size_t whole = data.size() / 8 * 8;
    for (std::size_t at = 0; at < whole; at += 8) s.take(le64(bytes + at), c);
    std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
    for (std::size_t i = whole; i < data.size(); ++i) last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - whole));
    s.take(last, c);
    s.v2 ^= 0xff;
    for (int i = 0; i < d; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::chrono::nanoseconds spread(std::string_view device, std::string_view address, std::chrono::nanoseconds window) {
    std::string data;
    data.reserve(device.size() + address.size() + 2);
    data.append(device);
    data.push_back('\xff');
    data.append(address);
    data.push_back('\xff');
    const std::uint64_t h = sip_hash({}, data, 1, 3);
    const double seconds = std::chrono::duration<double>(window).count() * static_cast<double>(h % 1000) / 1000.0;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

}  // namespace findable

namespace {

constexpr std::string_view k_findable_mark = "findable:";

// Whether the record names this device's door: by its device key, or by
// its certificate hash.
bool names_door(const hail::FrameRecord& record, const hail::Executor& own) {
    return std::any_of(record.executors.begin(), record.executors.end(), [&](const hail::Executor& e) {
        const bool by_device = !own.device_pk.empty() && e.device_pk == own.device_pk;
        const bool by_hash = own.cert_hash && e.cert_hash && *e.cert_hash == *own.cert_hash;
        return by_device || by_hash;
    });
}

std::optional<Pacer> pacer_of(Daemon& d) {
    if (auto set = d.live_doors().pacer) return set;
    if (Runtime* runtime = Runtime::current()) return Pacer::of(*runtime);
    return std::nullopt;
}

}  // namespace

void put_back(Daemon& d, std::string_view address) {
    if (!live_space(d, address)) return;
    if (auto key = record_key_of(d, address); key && key->has_value() && is_owner(d, address)) return;
    if (own_delegation_lapsed(d)) return;
    if (!replica_dir(d, address)) return;
    const auto cap = record_cap_for(d, address);
    const std::string at(address);

    std::vector<std::string> missing;
    for (const auto& relay : d.publisher().relays()) {
        auto packet = hail::relay::resolve(relay, at);
        if (packet) keep_record(d, address, *packet);
        else if (packet.error().kind == hail::RelayError::NotFound) missing.push_back(relay);
    }
    if (missing.empty()) return;

    const auto kept = kept_record(d, address);
    if (!kept) return;
    auto record = kept->open(cap ? &*cap : nullptr);
    if (!record && cap && record.error().kind == hail::RecordError::NotSealed) record = kept->open(nullptr);
    if (!record) return;
    const auto own = own_door(d);
    if (!own || !names_door(*record, *own)) return;
    (void)d.publisher().push_among(missing, *kept, hail::NewerHeld::checked);
}

Result<void> keep_findable_soon(Daemon& d, std::string_view address) {
    const std::string mark = std::string(k_findable_mark) + std::string(address);
    if (d.caches().fresh.contains(mark)) return {};
    if (!d.arc()) return {};
    const auto pacer = pacer_of(d);
    if (!pacer) return fail(ErrorKind::unavailable, "there is no runtime to put records back on");
    d.caches().fresh.put(mark);
    const std::uint64_t period = std::max<std::uint64_t>(d.republish(), 5);
    const std::chrono::nanoseconds window = std::chrono::milliseconds(period * 500);
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(
        findable::spread(device_name(d), address, window));
    pacer->after(delay, [weak = d.me(), blocking = pacer->blocking, at = std::string(address)] {
        blocking([weak, at] {
            if (const auto daemon = weak.lock()) put_back(*daemon, at);
        });
    });
    return {};
}

}  // namespace tarnwick::daemon
