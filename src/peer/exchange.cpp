#include "peer/exchange.hpp"

#include <deque>
#include <future>
#include <memory>

#include "door/authorized_merge.hpp"
#include "door/line.hpp"
#include "door/sync_exchange.hpp"
#include "model/roles.hpp"
#include "peer/envelope.hpp"
#include "rows/row_auth.hpp"
#include "store/shelf.hpp"
#include "util/utf8.hpp"

namespace tarnwick::peer {
namespace {

std::uint64_t last_seq(const store::Store& store) {
    const auto ops = store.ops();
    return ops.empty() ? 0 : ops.back().seq;
}

std::uint64_t mark_in(const std::map<std::string, std::uint64_t>& marks, std::string_view key) {
    const auto it = marks.find(std::string(key));
    return it == marks.end() ? 0 : it->second;
}

// What goes in one request: the ops above `from`, as many as fit in `bound`
// bytes, and the first however large. Every batch but the last is a plain
// push (the mark of all ones): its answer says nothing of the door's log,
// so only the last asks from the read mark.
struct Batch {
    std::string body;
    std::uint64_t sent = 0;
    std::uint64_t mark = 0;          // how far the door's log was read
    std::uint64_t high_at_send = 0;  // the last op sent, or the log's last when all went
    bool more = false;               // ops above the batch wait for the next one
};

Batch take_batch(const store::Store& store, std::uint64_t from, std::uint64_t mark, std::size_t bound) {
    Batch batch;
    batch.mark = mark;
    std::uint64_t last = 0;
    for (const store::OpRef op : store.since(from)) {
        const std::size_t before = batch.body.size();
        op.append_json_text(batch.body);
        batch.body += '\n';
        if (batch.sent > 0 && batch.body.size() > bound) {
            batch.body.resize(before);
            batch.more = true;
            break;
        }
        ++batch.sent;
        last = op.seq;
    }
    batch.high_at_send = batch.more ? last : last_seq(store);
    return batch;
}


// The door's ops merged (reserved ones first, each verified for the space;
// the rest as far as the door may hand them over), then the marks moved.
Result<std::uint64_t> take_answer(store::Store& store, const Batch& batch, SyncAnswer& answer, std::string_view scope,
                                  std::string_view address, std::string_view peer_key, const TrustTest& trusted,
                                  const roles::Removals& removed) {
    const std::uint64_t before = last_seq(store);
    std::vector<store::Op> reserved, rest;
    for (auto& op : answer.ops) (roles::is_reserved(op.key) ? reserved : rest).push_back(std::move(op));
    const std::string space(address);
    const store::Check verified = [space](const store::Op& op) { return op.verify(space); };
    std::uint64_t taken = TRY(door::merge_authorized(store, address, reserved, {}, verified, removed));
    const bool trust = trusted && trusted(store);
    const std::optional<std::string_view> handed =
        scope.empty() ? std::nullopt : std::optional<std::string_view>(scope);
    rest = roles::handed_over(trust, handed, std::move(rest));
    taken += TRY(door::merge_authorized(store, address, rest, {}, verified, removed));

    // A door whose log restarted below the mark is asked from the start, and
    // sent everything, next time. The marks and the sync time go to disk in
    // one save.
    store::Meta& meta = store.meta();
    const std::string key(peer_key);
    if (answer.high >= batch.mark) {
        if (answer.high == 0) meta.peers.erase(key);
        else meta.peers[key] = answer.high;
        // Unchanged but for this merge: what it took came from that door.
        const std::uint64_t pushed_to = before == batch.high_at_send ? last_seq(store) : batch.high_at_send;
        if (pushed_to == 0) meta.pushed.erase(key);
        else meta.pushed[key] = pushed_to;
    } else {
        meta.peers.erase(key);
        meta.pushed.erase(key);
    }
    TRY(store.mark_synced());
    return taken;
}

}  // namespace

Result<std::string> scope_word(std::string_view scope) {
    if (scope.empty()) return std::string();
    if (scope.size() >= 2 && scope.starts_with("o:")) {
        TRY(line_word(scope.substr(2), "a session's store", true));
        return " o:" + door::wire_key(scope.substr(2));
    }
    if (scope.starts_with("d:")) {
        TRY(line_word(scope.substr(2), "a frame's store"));
        return " " + std::string(scope);
    }
    TRY(line_word(scope, "a table's name", true));
    return " t:" + door::wire_key(scope);
}

namespace {

// One batch on the wire. The request runs on a thread of its own, so that
// the next batch is built and sent while the door merges this one.
struct BatchOut {
    std::shared_ptr<const Batch> batch;
    std::future<PeerResult<Reply>> reply;
};

BatchOut send_batch(Batch taken, const std::string& word, const Door& door) {
    auto batch = std::make_shared<const Batch>(std::move(taken));
    const std::string mark = batch->more ? std::to_string(door::k_push_only) : std::to_string(batch->mark);
    std::string line = "SYNC " + mark + word + " s:" + door.token;
    auto reply = std::async(std::launch::async, [line = std::move(line), batch, &door] {
        return envelope_within(door.way, door.address, door.key, line, batch->body, k_envelope_secs);
    });
    return BatchOut{std::move(batch), std::move(reply)};
}

PeerResult<SyncAnswer> answer_to(BatchOut& flight) {
    const Reply reply = TRY(flight.reply.get());
    if (reply.status != 200)
        return fail_peer(Error{ErrorKind::unavailable, "peer refused the sync: " + utf8_replace_bad_bytes(reply.body)});
    return TRY(read_sync(reply.body));
}

}  // namespace

PeerResult<Synced> exchange(door::Exclusive<store::Store>& store, std::string_view scope, const Door& door,
                            std::string_view peer_key, const std::vector<std::string>& scopes,
                            const TrustTest& trusted, const roles::Removals& removed) {
    const std::string word = TRY(scope_word(scope));
    TRY(line_word(door.token, "a session token"));
    const std::optional<std::string_view> table = scope.empty() ? std::nullopt : std::optional<std::string_view>(scope);
    std::uint64_t from = 0;
    std::uint64_t mark = 0;
    {
        auto held = store.lock();
        // Marks kept under the way's text move to the door's key.
        if (auto adopted = held->adopt_marks(door.way, peer_key); !adopted) return fail_peer(Error(adopted.error()));
        from = mark_in(held->meta().pushed, peer_key);
        mark = mark_in(held->meta().peers, peer_key);
    }
    // A few requests are on the wire at once: while the door merges one
    // batch the next ones travel and are read. Answers are taken in the
    // order sent; the pushed mark moves past a batch only once it and every
    // batch before it were accepted, and only the last answer, the one that
    // asked from the read mark, moves the read mark or merges anything.
    // After a failure nothing more is sent, and the requests still out are
    // waited for and passed over: what they carried goes again next time.
    Synced out;
    std::deque<BatchOut> flying;
    std::optional<PeerError> failed;
    const auto settle = [&](BatchOut& flight) -> void {
        if (failed) {
            (void)flight.reply.wait();
            return;
        }
        auto answer = answer_to(flight);
        if (!answer) {
            failed = std::move(answer.error());
            return;
        }
        out.sent += flight.batch->sent;
        out.merged += answer->merged;
        if (flight.batch->more) {
            auto held = store.lock();
            if (auto pushed = held->set_pushed_mark(peer_key, flight.batch->high_at_send); !pushed)
                failed = PeerError(Error(pushed.error()));
            return;
        }
        const std::size_t came = answer->ops.size();
        answer->ops = roles::authored(std::move(answer->ops), table, scopes, door.address);
        out.left_out += came - answer->ops.size();
        {
            auto held = store.lock();
            auto taken = take_answer(*held, *flight.batch, *answer, scope, door.address, peer_key, trusted, removed);
            if (!taken) {
                failed = PeerError(Error(taken.error()));
                return;
            }
            out.taken += *taken;
        }
        out.want = std::move(answer->want);
        out.marks = std::move(answer->marks);
        out.mark = std::move(answer->mark);
    };
    for (std::size_t index = 0;; ++index) {
        Batch batch;
        {
            auto held = store.lock();
            batch = take_batch(*held, from, mark, exchange_batch_bound(index));
        }
        from = batch.high_at_send;
        const bool last = !batch.more;
        flying.push_back(send_batch(std::move(batch), word, door));
        if (last) break;
        if (flying.size() == k_exchange_batches_in_flight) {
            settle(flying.front());
            flying.pop_front();
            if (failed) break;
        }
    }
    for (; !flying.empty(); flying.pop_front()) settle(flying.front());
    if (failed) return std::unexpected(std::move(*failed));
    return out;
}

}  // namespace tarnwick::peer
