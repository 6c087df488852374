#include "peer/exchange.hpp"

#include "door/authorized_merge.hpp"
#include "door/line.hpp"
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

// What goes in one request: the ops above the pushed mark, as many as fit
// in a body the door takes.
struct Batch {
    std::string body;
    std::uint64_t sent = 0;
    std::uint64_t mark = 0;          // how far the door's log was read
    std::uint64_t high_at_send = 0;  // the last op sent, or the log's last when all went
    bool more = false;               // ops above the batch wait for the next one
};

Batch take_batch(const store::Store& store, std::string_view peer_key) {
    Batch batch;
    batch.mark = mark_in(store.meta().peers, peer_key);
    std::uint64_t last = 0;
    for (const store::OpRef op : store.since(mark_in(store.meta().pushed, peer_key))) {
        const std::size_t before = batch.body.size();
        op.append_json_text(batch.body);
        batch.body += '\n';
        if (batch.sent > 0 && batch.body.size() > door::k_max_body) {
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

Result<void> forget_mark(store::Store& store, std::map<std::string, std::uint64_t> store::Meta::*marks,
                         std::string_view key) {
    if ((store.meta().*marks).erase(std::string(key)) == 0) return {};
    TRY(store.save_meta());
    return {};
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
    // sent everything, next time.
    if (answer.high >= batch.mark) {
        TRY(store.set_peer_mark(peer_key, answer.high));
        // Unchanged but for this merge: what it took came from that door.
        const std::uint64_t pushed_to = before == batch.high_at_send ? last_seq(store) : batch.high_at_send;
        TRY(store.set_pushed_mark(peer_key, pushed_to));
    } else {
        TRY(forget_mark(store, &store::Meta::peers, peer_key));
        TRY(forget_mark(store, &store::Meta::pushed, peer_key));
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

PeerResult<Synced> exchange(door::Exclusive<store::Store>& store, std::string_view scope, const Door& door,
                            std::string_view peer_key, const std::vector<std::string>& scopes,
                            const TrustTest& trusted, const roles::Removals& removed) {
    const std::string word = TRY(scope_word(scope));
    TRY(line_word(door.token, "a session token"));
    const std::optional<std::string_view> table = scope.empty() ? std::nullopt : std::optional<std::string_view>(scope);
    {
        auto held = store.lock();
        // Marks kept under the way's text move to the door's key.
        if (auto adopted = held->adopt_marks(door.way, peer_key); !adopted) return fail_peer(Error(adopted.error()));
    }
    Synced out;
    for (;;) {
        Batch batch;
        {
            auto held = store.lock();
            batch = take_batch(*held, peer_key);
        }
        const std::string line = "SYNC " + std::to_string(batch.mark) + word + " s:" + door.token;
        const Reply reply = TRY(envelope_within(door.way, door.address, door.key, line, batch.body, k_envelope_secs));
        if (reply.status != 200)
            return fail_peer(Error{ErrorKind::unavailable, "peer refused the sync: " + utf8_replace_bad_bytes(reply.body)});
        SyncAnswer answer = TRY(read_sync(reply.body));
        const std::size_t came = answer.ops.size();
        answer.ops = roles::authored(std::move(answer.ops), table, scopes, door.address);
        out.left_out += came - answer.ops.size();
        // A door whose log went below the mark it was asked from has both
        // marks forgotten; batches that followed would start again from the
        // first op, and a door that kept doing so would be fed for ever.
        const bool restarted = answer.high < batch.mark;
        std::uint64_t taken = 0;
        {
            auto held = store.lock();
            taken = TRY(take_answer(*held, batch, answer, scope, door.address, peer_key, trusted, removed));
        }
        out.sent += batch.sent;
        out.taken += taken;
        out.merged += answer.merged;
        out.want = std::move(answer.want);
        out.marks = std::move(answer.marks);
        out.mark = std::move(answer.mark);
        if (!batch.more || restarted) return out;
    }
}

}  // namespace tarnwick::peer
