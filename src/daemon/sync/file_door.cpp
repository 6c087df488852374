/*
 * Carries file requests to a door, singly or in batches. The base class runs a batch in turn;
 * `ProgramDoor` spreads one of two or more over threads, each making an ordinary single call.
 * Answers land in slots by index, so their order is that of the requests, whichever finishes
 * first. A failed request is an answer in its own slot and does not stop the others.
 */
#include "daemon/sync/file_door.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "peer/files.hpp"
#include "peer/verbs.hpp"

namespace tarnwick::daemon::files {

// `base` is a view into `s`, so `s` must stay alive until the call returns.
peer::PeerResult<std::uint16_t> FileDoor::send_one(const Send& s) {
    const std::optional<std::string_view> base =
        s.base ? std::optional<std::string_view>(*s.base) : std::nullopt;
    if (!s.local) return delete_file(s.path, base);
    return put_any(s.path, base, *s.local, s.hash, s.size);
}

std::vector<peer::PeerResult<std::optional<std::string>>> FileDoor::get_files(std::span<const std::string> paths) {
    std::vector<peer::PeerResult<std::optional<std::string>>> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(get_file(p));
    return out;
}

std::vector<peer::PeerResult<std::uint16_t>> FileDoor::send(std::span<const Send> sends) {
    std::vector<peer::PeerResult<std::uint16_t>> out;
    out.reserve(sends.size());
    for (const auto& s : sends) out.push_back(send_one(s));
    return out;
}

namespace {

// Runs `one(i)` for every index on up to `width` threads at once; each
// thread is a blocking caller of the peer transport like the step itself.
template <class R, class F>
std::vector<R> in_flight(std::size_t count, unsigned width, F one) {
    // Optional, so that R needs no default constructor. Each slot is written by one thread alone
    // and therefore needs no lock.
    std::vector<std::optional<R>> slots(count);
    std::atomic<std::size_t> next{0};
    // No more threads than work: 5 requests at width 2 start two threads, 3 at width 128 start
    // three.
    const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(width, count));
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            // The atomic step gives each index to exactly one thread, and a thread that finishes
            // early takes the next. `one` must not throw, as an exception leaving a thread ends
            // the process.
            for (std::size_t i = next++; i < count; i = next++) slots[i].emplace(one(i));
        });
    // The slots may be read only after every thread has joined; the joins also keep what `one`
    // refers to alive for long enough.
    for (auto& t : pool) t.join();
    std::vector<R> out;
    out.reserve(count);
    // By now each index was taken and its slot filled, so the dereference holds as long as `width`
    // was at least 1.
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

class ProgramDoor final : public FileDoor {
public:
    // A width of 0 is raised to 1, since `in_flight` without threads would leave its slots empty.
    ProgramDoor(std::string way, std::string address, hail::CapabilityKey key, std::string token, unsigned width)
        : way_(std::move(way)), address_(std::move(address)), key_(std::move(key)), token_(std::move(token)),
          width_(std::max(1u, width)) {}

    peer::PeerResult<std::optional<std::string>> get_file(std::string_view path) override {
        return peer::get_file(door(), path);
    }
    peer::PeerResult<bool> get_parts(std::string_view path, std::uint64_t size,
                                     const std::filesystem::path& staging) override {
        return peer::get_parts(door(), path, size, staging);
    }
    peer::PeerResult<std::uint16_t> put_any(std::string_view path, std::optional<std::string_view> base,
                                            const std::filesystem::path& local, std::string_view hash,
                                            std::uint64_t size) override {
        return peer::put_any(door(), path, base, local, hash, size);
    }
    peer::PeerResult<std::uint16_t> delete_file(std::string_view path, std::optional<std::string_view> base) override {
        return peer::delete_file(door(), path, base);
    }

    std::vector<peer::PeerResult<std::optional<std::string>>> get_files(std::span<const std::string> paths) override {
        // A single request, or none, runs on the caller's thread and spares starting another.
        if (paths.size() < 2) return FileDoor::get_files(paths);
        return in_flight<peer::PeerResult<std::optional<std::string>>>(
            paths.size(), width_, [&](std::size_t i) { return get_file(paths[i]); });
    }
    std::vector<peer::PeerResult<std::uint16_t>> send(std::span<const Send> sends) override {
        if (sends.size() < 2) return FileDoor::send(sends);
        return in_flight<peer::PeerResult<std::uint16_t>>(sends.size(), width_,
                                                          [&](std::size_t i) { return send_one(sends[i]); });
    }

private:
    // Made afresh for each request from members that nothing changes after construction, so the
    // batch threads can call it at once.
    peer::Door door() const { return peer::Door{way_, address_, key_, token_}; }

    std::string way_;
    std::string address_;
    hail::CapabilityKey key_;
    std::string token_;
    unsigned width_;
};

}  // namespace

std::unique_ptr<FileDoor> door_at(std::string way, std::string address, hail::CapabilityKey key, std::string token,
                                  unsigned width) {
    return std::make_unique<ProgramDoor>(std::move(way), std::move(address), std::move(key), std::move(token),
                                         width);
}

}  // namespace tarnwick::daemon::files
