#include "peer/reach.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "peer/locators.hpp"
#include "substrate/relay.hpp"
#include "substrate/signed_packet.hpp"

namespace tarnwick::peer {
namespace {

bool device_only(const hail::Executor& executor) {
    return !executor.cert_hash && !executor.envelope_base;
}

// The answers of the lookups, shared with threads that may outlive the wait.
struct Answers {
    std::mutex mutex;
    std::condition_variable came;
    std::vector<std::pair<std::size_t, std::optional<hail::Executor>>> got;
    std::size_t count = 0;  // answers and threads that could not start
};

}  // namespace

PeerResult<wt::Won> way(std::vector<std::string> ways, std::string address, std::vector<hail::CapabilityKey> keys,
                        std::shared_ptr<const Signer> signer, wt::DaemonRef daemon) {
    return wt::race_blocking(std::move(ways), std::move(address), std::move(keys), std::move(signer),
                             std::move(daemon));
}

PeerResult<Reached> reach(std::vector<std::string> ways, std::string address, std::vector<hail::CapabilityKey> keys,
                          std::shared_ptr<const Signer> signer, wt::DaemonRef daemon) {
    const std::vector<std::string> listed = ways;
    wt::Won won = TRY(way(std::move(ways), address, keys, signer, std::move(daemon)));
    Reached out;
    out.way = listed.at(won.index);
    if (won.sign_in) {
        out.hello = std::move(won.sign_in->hello);
        out.key_index = won.sign_in->key_index;
        return out;
    }
    if (!signer) return fail_peer(Error{ErrorKind::invalid, "no signer to sign in with"});
    auto signed_in = TRY(hello_with(out.way, address, *signer, keys));
    out.hello = std::move(signed_in.first);
    out.key_index = signed_in.second;
    return out;
}

PeerResult<void> hold_any(std::vector<std::string> ways, std::string address, hail::CapabilityKey key,
                          wt::DaemonRef daemon) {
    std::vector<hail::CapabilityKey> keys{std::move(key)};
    TRY(wt::race_blocking(std::move(ways), std::move(address), std::move(keys), nullptr, std::move(daemon)));
    return {};
}

std::optional<hail::Executor> door_of_record(const hail::FrameRecord& record, const std::string& device,
                                             std::uint64_t now) {
    if (!record.open || record.executors.empty()) return std::nullopt;
    if (record.published_at < now && now - record.published_at >= k_fresh_record_secs) return std::nullopt;
    hail::Executor door = record.executors.front();
    door.device_pk = device;
    return door;
}

std::optional<hail::Executor> device_door(const std::vector<std::string>& relays, const std::string& device) {
    for (const auto& relay : relays) {
        auto packet = hail::relay::resolve(relay, device);
        if (!packet) continue;
        auto record = packet->open(nullptr);
        if (!record) return std::nullopt;
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        return door_of_record(*record, device, now < 0 ? 0 : static_cast<std::uint64_t>(now));
    }
    return std::nullopt;
}

hail::FrameRecord with_devices_from(hail::FrameRecord record, DeviceLookup lookup, Env& env) {
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < record.executors.size(); ++i)
        if (device_only(record.executors[i])) asked.push_back(i);
    if (asked.empty()) return record;

    const auto start = env.steady_now();
    auto answers = std::make_shared<Answers>();
    auto shared_lookup = std::make_shared<DeviceLookup>(std::move(lookup));
    for (const std::size_t i : asked) {
        try {
            std::thread([answers, shared_lookup, i, device = record.executors[i].device_pk] {
                auto door = (*shared_lookup)(device);
                std::lock_guard lock(answers->mutex);
                answers->got.emplace_back(i, std::move(door));
                ++answers->count;
                answers->came.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            // A thread the system will not start is a device that gives no answer.
            std::lock_guard lock(answers->mutex);
            ++answers->count;
        }
    }

    bool reachable = record.executors.size() > asked.size();
    std::size_t taken = 0;
    std::unique_lock lock(answers->mutex);
    for (;;) {
        for (; taken < answers->got.size(); ++taken) {
            auto& [i, door] = answers->got[taken];
            if (!door) continue;
            const std::uint8_t priority = record.executors[i].priority;
            record.executors[i] = std::move(*door);
            record.executors[i].priority = priority;
            reachable = reachable || !device_only(record.executors[i]);
        }
        if (answers->count >= asked.size()) break;
        const auto bound = reachable ? k_devices_wait_reachable : k_devices_wait;
        const auto now = env.steady_now();
        if (now - start >= bound) break;
        // The clock is the Env's: look again at short intervals, woken early
        // by an answer.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - (now - start));
        answers->came.wait_for(lock, std::min(left, std::chrono::milliseconds(20)));
    }
    lock.unlock();
    std::erase_if(record.executors, device_only);
    return record;
}

hail::FrameRecord with_devices(hail::FrameRecord record, const std::vector<std::string>& relays) {
    return with_devices_from(std::move(record), [relays](const std::string& device) { return device_door(relays, device); });
}

}  // namespace tarnwick::peer
