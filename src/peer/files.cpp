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

// A request in flight on a thread of its own, with the slot it holds.
template <class R>
struct InFlight {
    std::uint64_t at = 0;
    std::uint64_t end = 0;
    Slot slot;  // given back once the answer was waited for (declared before it)
    std::future<R> reply;
};

template <class R, class F>
InFlight<R> fly(std::uint64_t at, std::uint64_t end, Slot taken, F run) {
    // No thread to be had: the request goes when its answer is asked for.
    std::future<R> reply;
    try {
        reply = std::async(std::launch::async, run);
    } catch (const std::system_error&) {
        reply = std::async(std::launch::deferred, std::move(run));
    }
    return InFlight<R>{at, end, std::move(taken), std::move(reply)};
}

// The spans of [0, size) not in `held`, cut at every part's boundary.
std::deque<store::sync::Span> pieces_of(const store::sync::Ranges& held, std::uint64_t size) {
    std::deque<store::sync::Span> out;
    for (const auto& gap : held.missing(size))
        for (std::uint64_t at = gap.begin; at < gap.end;) {
            const std::uint64_t end = std::min(gap.end, (at / k_part_size + 1) * k_part_size);
            out.push_back({at, end});
            at = end;
        }
    return out;
}

// What a door's answer to a part says it holds: `have` from the first byte
// on, and `held`, the spans apart past it.
store::sync::Ranges held_in(const json& answer) {
    store::sync::Ranges held;
    held.add(0, whole_of(answer, "have").value_or(0));
    if (const auto it = answer.find("held"); it != answer.end() && it->is_array())
        for (const auto& span : *it)
            if (span.is_array() && span.size() == 2 && span[0].is_number_unsigned() && span[1].is_number_unsigned())
                held.add(span[0].get<std::uint64_t>(), span[1].get<std::uint64_t>());
    return held;
}

}  // namespace

PeerResult<bool> get_parts(const Door& door, std::string_view path, std::uint64_t size,
                           const std::filesystem::path& staging) {
    const std::string target = "GET /files/" + enc(path);
    // One part fetched and staged at its offset, on its own thread: false
    // for a 404.
    const auto fetch = [&](std::uint64_t at, std::uint64_t end) -> PeerResult<bool> {
        const std::uint64_t length = end - at;
        Reply reply = TRY(ask_part(door, target + "?at=" + std::to_string(at) + "&len=" + std::to_string(length), {}));
        if (reply.status == 404) return false;
        if (reply.status != 200 || reply.body.empty()) return fail_peer(status_error(reply));
        // More than was asked for is not the part: refused whole, since
        // staged it would spoil the good bytes after it.
        if (reply.body.size() > length)
            return fail_peer(Error{ErrorKind::corrupt, std::string(path) + ": the door sent " +
                                                           std::to_string(reply.body.size()) + " bytes for a part of " +
                                                           std::to_string(length)});
        TRY(store::sync::stage_part(staging, at, as_bytes(reply.body)));
        parts::give(std::move(reply.body));
        return true;
    };
    for (;;) {
        const store::sync::Ranges held = TRY(store::sync::held_ranges(staging));
        if (held.covers(0, size)) return true;
        std::deque<store::sync::Span> pieces = pieces_of(held, size);
        // Several parts at once, each written at its offset as it comes;
        // a resumed download asks only for the spans still missing.
        std::deque<InFlight<PeerResult<bool>>> flying;
        std::optional<PeerResult<bool>> stopped;
        while (!pieces.empty() || !flying.empty()) {
            while (!stopped && !pieces.empty() && flying.size() < k_parts_in_flight) {
                std::optional<Slot> taken = slot(flying.empty());
                if (!taken) break;
                const auto piece = pieces.front();
                pieces.pop_front();
                flying.push_back(fly<PeerResult<bool>>(piece.begin, piece.end, std::move(*taken),
                                                       [&fetch, piece] { return fetch(piece.begin, piece.end); }));
            }
            if (flying.empty()) break;
            auto got = flying.front().reply.get();
            flying.pop_front();
            if ((!got || !*got) && !stopped) stopped = std::move(got);
        }
        if (stopped) return std::move(*stopped);
        // A round that staged nothing new (a door sending less than asked
        // each time) would never end.
        const store::sync::Ranges after = TRY(store::sync::held_ranges(staging));
        if (after == held)
            return fail_peer(Error{ErrorKind::corrupt, std::string(path) + ": the door sent nothing that was missing"});
    }
}

PeerResult<std::uint16_t> put_parts(const Door& door, std::string_view path, std::optional<std::string_view> base,
                                    const std::filesystem::path& local, std::string_view hash, std::uint64_t size) {
    TRY(line_word(hash, "a file's hash"));
    if (base) TRY(line_word(*base, "a base hash"));
    const std::string target = "PUT.PART /files/" + enc(path);
    const std::string tail = "&n=" + std::to_string(size) + "&h=" + std::string(hash) +
                             (base ? "&base=" + std::string(*base) : std::string());
    const auto line_at = [&](std::uint64_t at) { return target + "?at=" + std::to_string(at) + tail; };
    // What one answer says: an end (its status), or what the door holds.
    struct Said {
        std::optional<std::uint16_t> status;
        store::sync::Ranges held;
    };
    const auto said = [](PeerResult<Reply> r) -> PeerResult<Said> {
        const Reply reply = TRY(std::move(r));
        if (reply.status == 400 || reply.status == 200 || reply.status == 409) return Said{reply.status, {}};
        if (reply.status != 202) return fail_peer(status_error(reply));
        const json answer = TRY(parse_json(reply.body));
        return Said{std::nullopt, held_in(answer)};
    };
    // First the offset of the whole size with no body: what the door holds.
    const Said first = TRY(said(ask_part(door, line_at(size), {})));
    if (first.status) return *first.status;
    store::sync::Ranges at_door = first.held;
    // Only the spans the door is missing go, several parts at a time
    // (k_parts_in_flight), each answered in turn; the door writes each at
    // its offset as it comes. A door that takes parts only in order, one at
    // a time, may find one ahead of its end and not take it: then the rest
    // in flight land, and the upload goes on one part at a time from what
    // the door holds.
    bool overlap = true;
    std::deque<store::sync::Span> pieces = pieces_of(at_door, size);
    std::deque<InFlight<PeerResult<Reply>>> flying;
    for (;;) {
        while (flying.size() < (overlap ? k_parts_in_flight : 1) && !pieces.empty()) {
            const auto piece = pieces.front();
            if (at_door.covers(piece.begin, piece.end)) {
                pieces.pop_front();
                continue;
            }
            std::optional<Slot> taken = slot(flying.empty());
            if (!taken) break;
            Bytes part = TRY(store::sync::read_part(local, piece.begin, piece.end - piece.begin));
            if (part.size() != piece.end - piece.begin) {
                parts::give(std::move(part));
                break;
            }
            pieces.pop_front();
            flying.push_back(fly<PeerResult<Reply>>(
                piece.begin, piece.end, std::move(*taken),
                [&door, line = line_at(piece.begin), body = std::move(part)]() mutable {
                    return ask_part(door, line, std::move(body));
                }));
        }
        if (flying.empty()) return fail_peer(Error{ErrorKind::conflict, std::string(path) + " changed while it was sent"});
        auto f = std::move(flying.front());
        flying.pop_front();
        auto answer = said(f.reply.get());
        if (answer && !answer->status && answer->held.covers(f.at, f.end)) {
            for (const auto& s : answer->held.spans()) at_door.add(s.begin, s.end);
            continue;
        }
        // An end, a failure, or a part not taken: what is still in flight
        // lands first. An end any of them brought is the upload's.
        std::optional<std::uint16_t> ended;
        if (answer && !answer->status)
            for (const auto& s : answer->held.spans()) at_door.add(s.begin, s.end);
        while (!flying.empty()) {
            auto later = said(flying.front().reply.get());
            flying.pop_front();
            if (!later) continue;
            if (later->status && *later->status == 200) ended = 200;
            if (!later->status)
                for (const auto& s : later->held.spans()) at_door.add(s.begin, s.end);
        }
        if (!answer) return fail_peer(std::move(answer.error()));
        if (answer->status) return *answer->status;
        if (ended) return *ended;
        if (!overlap)
            return fail_peer(Error{ErrorKind::unavailable, std::string(path) + ": the door asked again for the part at " +
                                                               std::to_string(f.at) + " it was just sent"});
        overlap = false;
        pieces = pieces_of(at_door, size);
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
