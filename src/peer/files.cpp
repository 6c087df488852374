#include "peer/files.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <utility>

#include "peer/envelope.hpp"
#include "peer/ways.hpp"
#include "store/staging.hpp"
#include "util/blake3.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/part_buffers.hpp"

namespace tarnwick::peer {
namespace {

PeerResult<Reply> ask_part(const Door& door, const std::string& line, Bytes body) {
    TRY(line_word(door.token, "a session token"));
    return envelope_taking(door.way, door.address, door.key, line + " s:" + door.token, std::move(body), k_part_secs);
}

std::uint64_t length_of(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

// One part's request on a thread of its own, so that several are in flight.
// Parts in flight from this process, all uploads together, at most
// `k_parts_in_flight`: a door reads a connection's requests within a
// budget that four parts fit, and parts waiting there for their turn would
// keep the part they wait for from being read (their unread bytes fill the
// connection's window). An upload's first part waits for a slot; more go
// beside it only while one is free.
std::mutex g_flying_mutex;
std::condition_variable g_slot_freed;
std::size_t g_flying = 0;

struct Slot {
    Slot() = default;
    explicit Slot(bool taken) : held(taken) {}
    Slot(Slot&& other) noexcept : held(std::exchange(other.held, false)) {}
    Slot& operator=(Slot&& other) noexcept {
        std::swap(held, other.held);
        return *this;
    }
    ~Slot() {
        if (!held) return;
        {
            std::lock_guard lock(g_flying_mutex);
            --g_flying;
        }
        g_slot_freed.notify_one();
    }
    bool held = false;
};

// The slot of an upload's first part, waited for; of one beside it, only
// while one is free. An upload waiting for its first holds no slot, and
// each held one is given back once its answer came, so the wait ends.
std::optional<Slot> slot(bool first) {
    std::unique_lock lock(g_flying_mutex);
    if (first) {
        g_slot_freed.wait(lock, [] { return g_flying < k_parts_in_flight; });
    } else if (g_flying >= k_parts_in_flight) {
        return std::nullopt;
    }
    ++g_flying;
    return Slot(true);
}

struct Flying {
    std::uint64_t at = 0;
    std::uint64_t end = 0;
    Slot slot;  // given back once the answer was waited for (declared before it)
    std::future<PeerResult<Reply>> reply;
};

Flying fly(const Door& door, std::string line, Bytes body, std::uint64_t at, std::uint64_t end, Slot taken) {
    auto run = [&door, line = std::move(line), body = std::move(body)]() mutable {
        return ask_part(door, line, std::move(body));
    };
    // No thread to be had: the part goes when its answer is asked for.
    std::future<PeerResult<Reply>> reply;
    try {
        reply = std::async(std::launch::async, std::move(run));
    } catch (const std::system_error&) {
        reply = std::async(std::launch::deferred, std::move(run));
    }
    return Flying{at, end, std::move(taken), std::move(reply)};
}

// Waits for every part still in flight: none outlives its upload or
// download, so what one holds stays within its bound.
template <class Each>
void land_all(std::deque<Flying>& flying, Each each) {
    for (auto& f : flying) each(f, f.reply.get());
    flying.clear();
}

}  // namespace

PeerResult<bool> get_parts(const Door& door, std::string_view path, std::uint64_t size,
                           const std::filesystem::path& staging) {
    std::uint64_t offset = length_of(staging);
    const std::string target = "GET /files/" + enc(path);
    while (offset < size) {
        const std::uint64_t length = std::min<std::uint64_t>(size - offset, k_part_size);
        Reply reply = TRY(ask_part(door, target + "?at=" + std::to_string(offset) + "&len=" +
                                                   std::to_string(length), {}));
        if (reply.status == 404) return false;
        if (reply.status != 200 || reply.body.empty()) return fail_peer(status_error(reply));
        // More than was asked for is not the part: refused whole, since
        // staged it would spoil the good bytes before it that a later try
        // resumes from.
        if (reply.body.size() > length)
            return fail_peer(Error{ErrorKind::corrupt, std::string(path) + ": the door sent " +
                                                           std::to_string(reply.body.size()) + " bytes for a part of " +
                                                           std::to_string(length)});
        offset = TRY(store::sync::stage_part(staging, offset, as_bytes(reply.body)));
        parts::give(std::move(reply.body));
    }
    return offset == size;
}

PeerResult<std::uint16_t> put_parts(const Door& door, std::string_view path, std::optional<std::string_view> base,
                                    const std::filesystem::path& local, std::string_view hash, std::uint64_t size) {
    TRY(line_word(hash, "a file's hash"));
    if (base) TRY(line_word(*base, "a base hash"));
    const std::string target = "PUT.PART /files/" + enc(path);
    const std::string tail = "&n=" + std::to_string(size) + "&h=" + std::string(hash) +
                             (base ? "&base=" + std::string(*base) : std::string());
    const auto line_at = [&](std::uint64_t at) { return target + "?at=" + std::to_string(at) + tail; };
    // What one answer says: an end (its status), or what the door has.
    struct Said {
        std::optional<std::uint16_t> status;
        std::uint64_t have = 0;
    };
    const auto said = [](PeerResult<Reply> r) -> PeerResult<Said> {
        const Reply reply = TRY(std::move(r));
        if (reply.status == 400 || reply.status == 200 || reply.status == 409) return Said{reply.status, 0};
        if (reply.status != 202) return fail_peer(status_error(reply));
        const json answer = TRY(parse_json(reply.body));
        return Said{std::nullopt, whole_of(answer, "have").value_or(0)};
    };
    // First the offset of the whole size with no body: how much the door has.
    const Said first = TRY(said(ask_part(door, line_at(size), {})));
    if (first.status) return *first.status;
    std::uint64_t have = first.have;
    // Parts go several at a time (k_parts_in_flight), each answered in
    // turn. A door that takes parts only in order, one at a time, may find
    // one ahead of its end and not take it: then the rest in flight land,
    // and the upload goes on one part at a time from what the door has.
    bool overlap = true;
    std::deque<Flying> flying;
    std::uint64_t next = have;
    for (;;) {
        while (flying.size() < (overlap ? k_parts_in_flight : 1) && next < size) {
            std::optional<Slot> taken = slot(flying.empty());
            if (!taken) break;
            Bytes part = TRY(store::sync::read_part(local, next, k_part_size));
            if (part.empty()) break;
            const std::uint64_t end = next + part.size();
            flying.push_back(fly(door, line_at(next), std::move(part), next, end, std::move(*taken)));
            next = end;
        }
        if (flying.empty()) return fail_peer(Error{ErrorKind::conflict, std::string(path) + " changed while it was sent"});
        Flying f = std::move(flying.front());
        flying.pop_front();
        auto answer = said(f.reply.get());
        if (answer && !answer->status && answer->have >= f.end) {
            have = std::max(have, answer->have);
            if (have > next) next = have;  // the door had more than was sent
            continue;
        }
        // An end, a failure, or a part not taken: what is still in flight
        // lands first. An end any of them brought is the upload's.
        std::optional<std::uint16_t> ended;
        std::uint64_t most = answer && !answer->status ? answer->have : 0;
        land_all(flying, [&](Flying&, PeerResult<Reply> r) {
            auto later = said(std::move(r));
            if (!later) return;
            if (later->status && *later->status == 200) ended = 200;
            if (!later->status) most = std::max(most, later->have);
        });
        if (!answer) return fail_peer(std::move(answer.error()));
        if (answer->status) return *answer->status;
        if (ended) return *ended;
        if (!overlap)
            return fail_peer(Error{ErrorKind::unavailable, std::string(path) + ": the door asked again for the part at " +
                                                               std::to_string(answer->have) + " it was just sent"});
        overlap = false;
        have = std::max(have, most);
        next = have;
    }
}

PeerResult<std::uint16_t> put_any(const Door& door, std::string_view path, std::optional<std::string_view> base,
                                  const std::filesystem::path& local, std::string_view hash, std::uint64_t size) {
    if (size > k_part_size) return put_parts(door, path, base, local, hash, size);
    const std::string bytes = TRY(read_file(local));
    // Listed with another hash: the file changed since, and goes next time.
    if (blake3_hex(as_bytes(bytes)) != hash) return std::uint16_t{0};
    return put_file(door, path, base, bytes);
}

}  // namespace tarnwick::peer
