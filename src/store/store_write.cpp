// How operations get into an open store: local writes, counters and merges,
// all ending in one append that writes the lines, takes the ops into memory
// and hands them to the broadcast.

#include <algorithm>
#include <limits>
#include <set>

#include "model/roles.hpp"
#include "store/log_reader.hpp"
#include "store/store.hpp"
#include "store/store_util.hpp"
#include "util/utf8.hpp"

namespace tarnwick::store {
namespace fs = std::filesystem;
namespace {

// A merge writes its lines in pieces of about this size, so a large batch
// costs few system calls and little extra memory.
constexpr std::size_t k_merge_write_bytes = 1 << 20;

// Disk blocks are set aside this far ahead of the log's end. A flush of an
// append that first finds room on disk also writes where that room is; into
// blocks set aside it writes less, and a single writer's flush is most of
// what its write costs. The blocks stay with the file (its length does not
// change), so this is kept small beside a log's size.
constexpr std::uint64_t k_reserve_bytes = 256 << 10;

// Texts kept in an op must be UTF-8, or its line could not be read back.
std::string clean(std::string_view text) {
    return utf8_valid(text) ? std::string(text) : utf8_replace_bad_bytes(text);
}

bool op_texts_ok(const Op& op) {
    return utf8_valid(op.writer) && utf8_valid(op.by) && (!op.value || utf8_valid(*op.value)) &&
           (!op.sig || utf8_valid(*op.sig)) && (!op.dlg || utf8_valid(*op.dlg));
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (n > (k_u64_max - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

StoreResult<void> check_write(std::string_view key, std::optional<std::string_view> value) {
    if (!key_ok(key)) return std::unexpected(StoreError::bad_key(key));
    if (value && value->size() > k_max_value_bytes) return std::unexpected(StoreError::value_too_large());
    return {};
}

}  // namespace

std::string line_of(const OpRef& op) {
    std::string out = op.to_json_text();
    out.push_back('\n');
    return out;
}

std::string as_text(const json* value) {
    if (!value || value->is_null()) return {};
    if (value->is_string()) return value->get<std::string>();
    return to_compact(*value);
}

bool key_ok(std::string_view key) {
    if (key.empty() || key.size() > k_max_key_bytes || key.front() == '~') return false;
    std::size_t i = 0;
    while (i < key.size()) {
        char32_t cp;
        const std::size_t n = utf8_sequence(key, i, cp);
        if (n == 0) return false;
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
        i += n;
    }
    return true;
}

// ---- appending ----

StoreResult<void> Store::ensure_attached() {
    // A log let go with its folder is written nowhere: the file at its
    // path, if any, is another store's.
    if (claim_.let_go()) return std::unexpected(gone_with_folder());
    const auto open_info = file_->info();
    const auto path_info = env_->info(path_, Follow::links);
    if (open_info && path_info && path_info->exists() && open_info->device == path_info->device &&
        open_info->inode == path_info->inode)
        return {};

    // The log was replaced, moved or deleted behind the store: write what
    // the file there lacks, then append to it.
    LogShape found;
    std::set<std::pair<std::string, std::uint64_t>> there;
    if (path_info && path_info->exists()) {
        auto parsed = parse_log_file(*env_, path_, [&](const OpRef& op) {
            there.emplace(op.by.empty() ? replica_ : std::string(op.by), op.by.empty() ? op.seq : op.oseq);
        });
        if (parsed) found = *parsed;
        else there.clear();
    }

    const bool missing = !path_info || !path_info->exists();
    auto fresh = TRY(env_->open_writable(path_, OpenMode::append, 0666));
    if (found.torn) TRY(fresh->truncate(found.whole_bytes));
    if (found.unterminated) TRY(fresh->write("\n").status);
    std::string lines;
    for (const Slot& slot : slots_) {
        if (there.contains({std::string(names_.text(slot.by)), slot.oseq})) continue;
        slot.ref(names_).append_json_text(lines);
        lines.push_back('\n');
    }
    TRY(write_all(*fresh, lines));
    // The lines reach the disk before the log's new name does: a name
    // flushed first would, after a power cut, show an empty log in place of
    // every op held.
    TRY(fresh->sync());
    if (missing) TRY(env_->sync_folder(folder_of(path_)));
    file_ = std::move(fresh);
    reserved_ = 0;
    const auto written = file_->info();
    size_ = written ? written->size : size_;
    all_durable();
    return {};
}

void Store::all_durable() {
    std::lock_guard lock(flusher_->mutex_);
    flusher_->file_ = file_;
    flusher_->appended_.size = size_;
    flusher_->appended_.slots = slots_.size();
    flusher_->durable_ = flusher_->appended_;
}

Owed Store::owed() const {
    std::lock_guard lock(flusher_->mutex_);
    return Owed{flusher_, flusher_->appended_.ops, flusher_->epoch_};
}

StoreResult<void> Store::mend() {
    Flusher& f = *flusher_;
    Flusher::Mark kept;
    {
        // No flush is under way while the log stands failed: the writers of
        // the failed epoch only learn of it, and none leads another.
        std::lock_guard lock(f.mutex_);
        if (!f.failed_) return {};
        kept = f.durable_;
    }
    // Should the cut fail, the log stays failed and the next write tries
    // again before it appends.
    TRY(file_->truncate(kept.size));
    size_ = kept.size;
    slots_.resize(std::min(kept.slots, slots_.size()));
    index_.build(slots_, names_);
    rebuild_held();
    std::lock_guard lock(f.mutex_);
    f.failed_ = false;
    f.appended_.size = size_;
    f.appended_.slots = slots_.size();
    // The ops cut off keep their count: tickets of the failed epoch are
    // judged by what it lost, and later ones count on from here.
    f.durable_ = f.appended_;
    return {};
}

StoreResult<void> Flusher::wait(std::uint64_t upto, std::uint64_t epoch) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (epoch < epoch_) {
            const Lost& lost = lost_[epoch];
            if (upto <= lost.kept) return {};
            return std::unexpected(StoreError(lost.why));
        }
        if (durable_.ops >= upto) return {};
        if (!flushing_) break;
        changed_.wait(lock);
    }
    // This writer leads: one flush for everything appended until now.
    flushing_ = true;
    const Mark target = appended_;
    const std::shared_ptr<WritableFile> file = file_;
    lock.unlock();
    auto synced = file->sync();
    lock.lock();
    flushing_ = false;
    ++flushes_;
    if (synced) {
        if (target.ops > durable_.ops) durable_ = target;
    } else {
        lost_.push_back(Lost{durable_.ops, synced.error()});
        ++epoch_;
        failed_ = true;
    }
    changed_.notify_all();
    if (!synced) return std::unexpected(StoreError(synced.error()));
    return {};
}

std::uint64_t Flusher::flushes() const {
    std::lock_guard lock(mutex_);
    return flushes_;
}

void Store::take_in(std::span<const OpRef> ops) {
    const std::size_t first = slots_.size();
    for (const OpRef& op : ops) {
        slots_.push_back(slot_of(op, arena_, names_));
        const Slot& slot = slots_.back();
        next_seq_ = std::max(next_seq_, sat_add(slot.seq, 1));
        held_.insert(HeldId{names_.text(slot.by), slot.oseq});
        hlc_ = std::max(hlc_, slot.hlc);
    }
    // One send for the lot: a merge of thousands would otherwise wake each
    // listener, and make each op, thousands of times.
    tx_.send_made_n(ops.size(), [&](std::size_t i) { return Op(slots_[first + i].ref(names_)); });
}

StoreResult<void> Store::commit(std::span<const OpRef> batch, std::string& lines) {
    if (batch.empty()) return {};
    TRY(ensure_attached());
    const auto before = file_->info();
    if (before) size_ = before->size;
    if (size_ + lines.size() > reserved_) {
        reserved_ = size_ + lines.size() + k_reserve_bytes;
        file_->reserve(size_, reserved_ - size_);
    }
    const auto w = file_->write(lines);
    const std::size_t first = slots_.size();
    // The flusher learns of the lines once they are in the file, so that a
    // flush that starts after covers them.
    const auto appended = [&](std::size_t count, std::uint64_t bytes) {
        size_ += bytes;
        std::lock_guard lock(flusher_->mutex_);
        flusher_->appended_.ops += count;
        flusher_->appended_.size = size_;
        flusher_->appended_.slots = slots_.size();
    };
    if (w.status) {
        take_in(batch);
        index_.take(first, slots_, names_);
        appended(batch.size(), lines.size());
        lines.clear();
        return {};
    }
    // Keep the operations whose lines reached the file whole; cut off the
    // part of a line after them so the next append starts cleanly.
    std::size_t whole = 0;
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < w.written;) {
        const std::size_t nl = lines.find('\n', pos);
        if (nl == std::string::npos || nl >= w.written) break;
        whole = nl + 1;
        pos = whole;
        ++count;
    }
    // Should the cut fail too, the next opening drops the cut line.
    if (before && whole < w.written) (void)file_->truncate(before->size + whole);
    take_in(batch.first(count));
    index_.take(first, slots_, names_);
    appended(count, whole);
    lines.clear();
    return std::unexpected(w.status.error());
}

StoreResult<void> Store::append_unsynced(const Op& op) {
    TRY(mend());
    const OpRef ref = op.ref();
    std::string lines = line_of(ref);
    return commit(std::span<const OpRef>(&ref, 1), lines);
}

StoreResult<std::uint64_t> Store::claim_seq() {
    // Seqs saturate at the top; handing out the last one again would let a
    // peer take one of two ops and drop the other unseen.
    if (next_seq_ == k_u64_max)
        return std::unexpected(
            StoreError(Error{ErrorKind::too_large, "the op log " + path_.string() + " has used every sequence number"}));
    return next_seq_;
}

StoreResult<Op> Store::write_local(std::string_view writer, std::string_view key, std::optional<std::string_view> value,
                                   std::uint64_t hlc, const Signer& signer, std::optional<std::string_view> sig,
                                   std::optional<std::string_view> dlg, Flush flush) {
    Op op;
    op.seq = op.oseq = TRY(claim_seq());
    op.hlc = hlc;
    op.writer = clean(writer);
    op.key = std::string(key);
    if (value) op.value = clean(*value);
    if (dlg) op.dlg = clean(*dlg);
    op.by = replica_;
    if (signer) op.sig = clean(signer(op.ref()));
    else if (sig) op.sig = clean(*sig);
    TRY(append_unsynced(op));
    if (flush == Flush::now) TRY(owed().wait());
    return op;
}

StoreResult<Op> Store::put_signed_as(std::string_view writer, std::string_view key, std::optional<std::string_view> value,
                                     const Signer& signer, std::optional<std::string_view> dlg, Flush flush) {
    TRY(check_write(key, value));
    hlc_ = std::max(env_->now_ms(), sat_add(hlc_, 1));
    return write_local(writer, key, value, hlc_, signer, std::nullopt, dlg, flush);
}

LocalBatch Store::put_many(std::span<const LocalRow> rows) {
    LocalBatch out;
    for (const LocalRow& row : rows) {
        if (auto ok = check_write(row.key, row.value); !ok) {
            out.error = ok.error();
            return out;
        }
    }
    if (rows.empty()) {
        out.flushed = true;
        return out;
    }
    if (auto mended = mend(); !mended) {
        out.error = mended.error();
        return out;
    }
    // Seqs of the whole batch are claimed up front: one that would reach the
    // top refuses the batch before a line is written.
    if (rows.size() > k_u64_max - next_seq_) {
        out.error = StoreError(
            Error{ErrorKind::too_large, "the op log " + path_.string() + " has used every sequence number"});
        return out;
    }
    std::vector<Op> ops;
    ops.reserve(rows.size());
    std::vector<OpRef> refs;
    refs.reserve(rows.size());
    std::string lines;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Op op;
        op.seq = op.oseq = next_seq_ + i;
        hlc_ = std::max(env_->now_ms(), sat_add(hlc_, 1));
        op.hlc = hlc_;
        op.writer = clean(rows[i].writer);
        op.key = rows[i].key;
        if (rows[i].value) op.value = clean(*rows[i].value);
        op.by = replica_;
        ops.push_back(std::move(op));
    }
    for (const Op& op : ops) {
        refs.push_back(op.ref());
        refs.back().append_json_text(lines);
        lines.push_back('\n');
    }
    const std::size_t before = slots_.size();
    auto committed = commit(refs, lines);
    const std::size_t landed = slots_.size() - before;
    ops.resize(landed);
    out.written = std::move(ops);
    if (!committed) out.error = committed.error();
    if (landed > 0) {
        auto synced = owed().wait();
        out.flushed = synced.has_value();
        if (!synced && !out.error) out.error = synced.error();
    } else {
        out.flushed = !out.error;
    }
    return out;
}

StoreResult<Op> Store::put(std::string_view writer, std::string_view key, std::optional<std::string_view> value) {
    return put_signed_as(writer, key, value, Signer{}, std::nullopt);
}

StoreResult<Op> Store::put_at(std::string_view writer, std::string_view key, std::optional<std::string_view> value,
                              std::uint64_t at, std::string_view sig, std::optional<std::string_view> dlg,
                              Flush flush) {
    TRY(check_write(key, value));
    hlc_ = std::max(hlc_, at);
    return write_local(writer, key, value, at, Signer{}, sig, dlg, flush);
}

StoreResult<Op> Store::add(std::string_view writer, std::string_view key, std::uint64_t delta, Flush flush) {
    std::string row = std::string(key) + "/" + replica_;
    if (!key_ok(row)) return std::unexpected(StoreError::bad_key(row));
    std::uint64_t count = delta;
    if (const auto held = get(row); held && held->value)
        if (const auto held_count = parse_count(*held->value)) count = sat_add(*held_count, delta);
    return put_signed_as(writer, row, std::to_string(count), Signer{}, std::nullopt, flush);
}

StoreResult<MergeOutcome> Store::merge_checked(std::span<const Op> incoming, const Check& check, Flush flush) {
    // Before anything is weighed: ops a failed flush lost are not held.
    TRY(mend());
    const std::uint64_t horizon = sat_add(env_->now_ms(), k_max_clock_ahead_ms);
    std::vector<const Op*> kept;
    kept.reserve(incoming.size());
    for (const Op& op : incoming) {
        if (op.by.empty() || held_.contains(HeldId{op.by, op.oseq}) || !key_ok(op.key)) continue;
        if (op.value && op.value->size() > k_max_value_bytes) continue;
        if (op.hlc > horizon || !op_texts_ok(op)) continue;
        kept.push_back(&op);
    }
    std::ranges::stable_sort(kept, [](const Op* a, const Op* b) { return compare_winner(*a, *b) < 0; });

    MergeOutcome outcome;
    Held in_batch;
    // Grown as push_back would grow it: reserving just enough, a log merged
    // in many batches moved every slot it held at each one.
    if (const std::size_t wanted = slots_.size() + kept.size(); wanted > slots_.capacity())
        slots_.reserve(std::max(wanted, 2 * slots_.capacity()));
    std::vector<OpRef> pending;
    pending.reserve(std::min<std::size_t>(kept.size(), 4096));
    std::string lines;
    std::optional<StoreError> failure;
    auto flush_pending = [&]() {
        const std::size_t before = slots_.size();
        auto r = commit(pending, lines);
        pending.clear();
        outcome.merged += slots_.size() - before;
        if (!r) failure = r.error();
    };
    // In winner order, an op of the batch beats every earlier one of its
    // key; only the winner already held can beat it.
    for (const Op* p : kept) {
        if (const auto current = index_.find(p->key, slots_)) {
            if (!wins_over(*p, slots_[*current].ref(names_))) continue;
        }
        // One (by, oseq) under two keys in one batch: only the first counts.
        if (in_batch.contains(HeldId{p->by, p->oseq})) continue;
        if (roles::is_reserved(p->key) && !(check && check(*p))) {
            outcome.refused.push_back(*p);
            continue;
        }
        // Seqs of ops still pending count as given out.
        const std::uint64_t seq = next_seq_ + pending.size();
        if (seq == k_u64_max) {
            flush_pending();
            if (!failure) failure = claim_seq().error();
            break;
        }
        in_batch.insert(HeldId{p->by, p->oseq});
        OpRef ref = p->ref();
        ref.seq = seq;
        ref.append_json_text(lines);
        lines.push_back('\n');
        pending.push_back(ref);
        if (lines.size() >= k_merge_write_bytes) {
            flush_pending();
            if (failure) break;
        }
    }
    if (!failure) flush_pending();
    if (outcome.merged > 0 && flush == Flush::now) {
        if (auto synced = owed().wait(); !synced) return std::unexpected(synced.error());
    }
    if (failure) return std::unexpected(*failure);
    return outcome;
}

StoreResult<std::size_t> Store::merge_for(std::span<const Op> incoming, std::string_view scope) {
    const std::string scope_text(scope);
    auto outcome = TRY(merge_checked(incoming, [&](const Op& op) { return op.verify(scope_text); }));
    return outcome.merged;
}

}  // namespace tarnwick::store
