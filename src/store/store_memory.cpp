/*
 * Packs each operation into a slot backed by mmap'd text blocks, and tracks which slot wins for
 * each key. `slot_of` interns the writer and origin and copies the other texts as one run, which
 * `Slot::ref` later cuts back into views. The index holds slot positions rather than texts, so its
 * calls need the same `Slots` the positions were taken from, and the arena must outlive both. A
 * build sorts every slot at once; later slots enter through `KeyIndex::take`, which either sets
 * them singly or folds a sorted batch into the array.
 */
#include "store/store_memory.hpp"

#include <algorithm>
#include <bit>
#include <sys/mman.h>

#include <cstring>
#include <new>

namespace tarnwick::store {
namespace {

// Keeps an absent text apart from one that is present but empty; both have size 0.
std::optional<std::string_view> if_present(const char* p, std::uint32_t size, bool present) {
    return present ? std::optional<std::string_view>(std::string_view(p, size)) : std::nullopt;
}

KeyEntry entry_of(const Slot& slot, std::size_t position) {
    const std::string_view key = slot.key_text();
    unsigned char bytes[16] = {};
    std::memcpy(bytes, key.data(), std::min<std::size_t>(key.size(), 16));
    std::uint64_t high, low;
    std::memcpy(&high, bytes, 8);
    std::memcpy(&low, bytes + 8, 8);
    // Swapped so that comparing the numbers compares the bytes from the first one on: the key "ab"
    // gives high 0x6162000000000000 and low 0.
    if constexpr (std::endian::native == std::endian::little) {
        high = __builtin_bswap64(high);
        low = __builtin_bswap64(low);
    }
    return {high, low, position};
}

// Key order, then position; `base` is where the entries' positions start.
struct Before {
    const Slots& slots;
    std::size_t base = 0;
    bool operator()(const KeyEntry& a, const KeyEntry& b) const {
        if (a.high != b.high) return a.high < b.high;
        if (a.low != b.low) return a.low < b.low;
        const std::string_view ka = slots[base + a.position].key_text();
        const std::string_view kb = slots[base + b.position].key_text();
        // Zero padding makes "a" and "a" plus a NUL byte look alike, so differing sizes need the
        // full text, as do keys past 16 bytes. Otherwise the keys are equal and position decides,
        // which std::sort alone would not keep in order.
        if (ka.size() > 16 || kb.size() > 16 || ka.size() != kb.size()) {
            const int c = ka.compare(kb);
            if (c != 0) return c < 0;
        }
        return a.position < b.position;
    }
};

// Equal prefixes and sizes of 16 bytes or less mean equal keys, without
// reading the texts.
bool same_key(const Slots& slots, const KeyEntry& a, const KeyEntry& b) {
    // Positions index `slots` directly here, with no base added, so entries counted from a later
    // start must be shifted before they reach `winners_of`.
    if (a.high != b.high || a.low != b.low) return false;
    const std::string_view ka = slots[a.position].key_text();
    const std::string_view kb = slots[b.position].key_text();
    return ka.size() == kb.size() && (ka.size() <= 16 || ka == kb);
}

// The winning position of each key among entries in key order; of equal
// winners the first in the log stays.
std::vector<std::size_t> winners_of(const std::vector<KeyEntry>& entries, const Slots& slots, const Names& names) {
    std::vector<std::size_t> out;
    out.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size();) {
        // Ties sort by position, so the run's first entry is the earliest in the log; a later one
        // replaces it only when `wins_over` says so.
        std::size_t best = entries[i].position;
        std::size_t j = i + 1;
        for (; j < entries.size() && same_key(slots, entries[j], entries[i]); ++j)
            if (wins_over(slots[entries[j].position].ref(names), slots[best].ref(names))) best = entries[j].position;
        out.push_back(best);
        i = j;
    }
    return out;
}

}  // namespace

// The walk must follow the order in which `slot_of` wrote the texts. An absent part has size 0 and
// does not move `p`: with key 3, value 5 and no sig, dlg starts at text + 8. The views point into
// the arena and the name table, not into the slot.
OpRef Slot::ref(const Names& names) const {
    const char* p = text;
    OpRef op;
    op.seq = seq;
    op.hlc = hlc;
    op.oseq = oseq;
    op.writer = names.text(writer);
    op.by = names.text(by);
    op.key = {p, key};
    p += key;
    op.value = if_present(p, value, present & k_has_value);
    p += value;
    op.sig = if_present(p, sig, present & k_has_sig);
    p += sig;
    op.dlg = if_present(p, dlg, present & k_has_dlg);
    p += dlg;
    op.extra = {p, extra};
    return op;
}

std::uint32_t Names::intern(std::string_view text, Arena& arena) {
    // A hit leaves the two recent ids in place, so two alternating names both keep hitting. The
    // `k_none` test keeps an unused entry from indexing `texts_`.
    for (std::uint32_t& id : recent_) {
        if (id != k_none && texts_[id] == text) return id;
    }
    auto found = ids_.find(text);
    std::uint32_t id;
    if (found != ids_.end()) {
        id = found->second;
    } else {
        // The table's views and map keys must outlive the caller's text, so they point at this
        // copy.
        char* copy = arena.allocate(text.size());
        if (!text.empty()) std::memcpy(copy, text.data(), text.size());
        id = static_cast<std::uint32_t>(texts_.size());
        texts_.emplace_back(copy, text.size());
        ids_.emplace(texts_.back(), id);
    }
    recent_[1] = recent_[0];
    recent_[0] = id;
    return id;
}

void Arena::Free::operator()(char* p) const { ::munmap(p, size); }

Arena::Block Arena::new_block(std::size_t size) {
    // mmap reports failure as MAP_FAILED, not null. The size is kept in the deleter because munmap
    // needs it.
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return Block(static_cast<char*>(p), Free{size});
}

// Gives unaligned bytes, fit for text only. A size of 0 returns the cursor, which is null until
// the first shared block, so callers skip the copy for empty texts.
char* Arena::allocate(std::size_t size) {
    used_ += size;
    if (size > left_) {
        // A text larger than the next block gets a block of its own, and the
        // current one stays in use.
        if (size > next_block_ / 4) {
            blocks_.push_back(new_block(size));
            return blocks_.back().get();
        }
        // The size is at most a quarter of the new block, so it fits, and the unused tail given up
        // is smaller than that quarter. With 10 KiB left and a 64 KiB next block, 12 KiB starts a
        // new block while 20 KiB gets its own.
        blocks_.push_back(new_block(next_block_));
        cursor_ = blocks_.back().get();
        left_ = next_block_;
        next_block_ = std::min<std::size_t>(next_block_ * 2, 16 << 20);
    }
    char* out = cursor_;
    cursor_ += size;
    left_ -= size;
    return out;
}

Slot slot_of(const OpRef& op, Arena& arena, Names& names) {
    Slot s;
    s.seq = op.seq;
    s.hlc = op.hlc;
    s.oseq = op.oseq;
    s.writer = names.intern(op.writer, arena);
    s.by = names.intern(op.by, arena);
    const std::string_view value = op.value.value_or(std::string_view());
    const std::string_view sig = op.sig.value_or(std::string_view());
    const std::string_view dlg = op.dlg.value_or(std::string_view());
    s.key = static_cast<std::uint32_t>(op.key.size());
    s.value = static_cast<std::uint32_t>(value.size());
    s.sig = static_cast<std::uint32_t>(sig.size());
    s.dlg = static_cast<std::uint32_t>(dlg.size());
    s.extra = static_cast<std::uint32_t>(op.extra.size());
    s.present = static_cast<std::uint8_t>((op.value ? Slot::k_has_value : 0) | (op.sig ? Slot::k_has_sig : 0) |
                                          (op.dlg ? Slot::k_has_dlg : 0));
    const std::size_t total = op.key.size() + value.size() + sig.size() + dlg.size() + op.extra.size();
    // One allocation for all parts keeps them contiguous, which a single `text` pointer with sizes
    // relies on.
    char* p = arena.allocate(total);
    s.text = p;
    for (const std::string_view part : {op.key, value, sig, dlg, op.extra}) {
        if (!part.empty()) std::memcpy(p, part.data(), part.size());
        p += part.size();
    }
    return s;
}

std::vector<KeyEntry> sorted_entries(const Slots& slots, std::size_t first, std::size_t last) {
    std::vector<KeyEntry> entries;
    entries.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) entries.push_back(entry_of(slots[i], i - first));
    // Entry positions count from `first`, so the comparison needs it as base: with first 100,
    // position 3 reads slot 103.
    std::sort(entries.begin(), entries.end(), Before{slots, first});
    return entries;
}

void KeyIndex::build(const Slots& slots, const Names& names) { build(sorted_entries(slots, 0, slots.size()), slots, names); }

void KeyIndex::build(const std::vector<KeyEntry>& entries, const Slots& slots, const Names& names) {
    sorted_ = winners_of(entries, slots, names);
    recent_.clear();
}

// Index of the first array entry whose key is not less than `key`, or the array's size if there is
// none.
std::size_t KeyIndex::lower(std::string_view key, const Slots& slots) const {
    return static_cast<std::size_t>(
        std::partition_point(sorted_.begin(), sorted_.end(),
                             [&](std::size_t position) { return slots[position].key_text() < key; }) -
        sorted_.begin());
}

std::optional<std::size_t> KeyIndex::find(std::string_view key, const Slots& slots) const {
    const std::size_t i = lower(key, slots);
    if (i < sorted_.size() && slots[sorted_[i]].key_text() == key) return sorted_[i];
    if (const auto r = recent_.find(key); r != recent_.end()) return r->second;
    return std::nullopt;
}

void KeyIndex::set(std::size_t position, const Slots& slots) {
    const std::string_view key = slots[position].key_text();
    const std::size_t i = lower(key, slots);
    if (i < sorted_.size() && slots[sorted_[i]].key_text() == key) {
        // The key is unchanged, so replacing the position in place keeps the array sorted.
        sorted_[i] = position;
        return;
    }
    recent_[key] = position;
    // Merging costs a pass over the array: do it once the side map holds a
    // sizeable share, so each key pays a constant amount on average.
    if (recent_.size() > std::max<std::size_t>(1024, sorted_.size() / 8)) fold(slots);
}

// Slots before `first` must already be in the index, as each new slot is compared with the winner
// found there.
void KeyIndex::take(std::size_t first, const Slots& slots, const Names& names) {
    // A few ops (a local write) go one by one; a large batch sorts its new
    // keys and merges them in one pass.
    constexpr std::size_t k_one_by_one = 64;
    std::vector<std::size_t> fresh;
    for (std::size_t position = first; position < slots.size(); ++position) {
        const auto current = find(slots[position].key_text(), slots);
        if (current) {
            if (wins_over(slots[position].ref(names), slots[*current].ref(names))) set(position, slots);
        } else if (slots.size() - first <= k_one_by_one) {
            set(position, slots);
        } else {
            // `find` does not see `fresh`, so one key may be added several times; `winners_of`
            // below reduces it to one position. The limit counts the whole batch: 65 slots with a
            // single new key still come here.
            fresh.push_back(position);
        }
    }
    if (fresh.empty()) return;
    std::vector<KeyEntry> entries;
    entries.reserve(fresh.size());
    for (const std::size_t position : fresh) entries.push_back(entry_of(slots[position], position));
    std::sort(entries.begin(), entries.end(), Before{slots, 0});
    fold(slots, winners_of(entries, slots, names));
}

// Keys in `fresh` must be unique and held in neither the array nor the side map, since nothing
// here drops duplicates.
void KeyIndex::fold(const Slots& slots, const std::vector<std::size_t>& fresh) {
    std::vector<std::size_t> merged;
    merged.reserve(size() + fresh.size());
    if (recent_.empty()) {
        // Each new key found by a search of the array and the stretches
        // between copied whole: a batch of new keys costs a search each, not
        // a comparison with every key held, which a large log merged in
        // chunks paid at every chunk.
        auto from = sorted_.begin();
        for (const std::size_t position : fresh) {
            const std::string_view key = slots[position].key_text();
            // `fresh` ascends, so each search can start where the last ended. Held a, d, g with
            // new b, e gives a, b, d, e, g.
            const auto at = std::lower_bound(from, sorted_.end(), key, [&](std::size_t held, std::string_view k) {
                return slots[held].key_text() < k;
            });
            merged.insert(merged.end(), from, at);
            merged.push_back(position);
            from = at;
        }
        merged.insert(merged.end(), from, sorted_.end());
        sorted_ = std::move(merged);
        return;
    }
    auto next = fresh.begin();
    // The empty key sorts before all others, so this visits every held key, array and side map
    // interleaved. Both must stay untouched until it ends, hence the separate `merged`.
    scan("", slots, [&](std::size_t position) {
        const std::string_view key = slots[position].key_text();
        for (; next != fresh.end() && slots[*next].key_text() < key; ++next) merged.push_back(*next);
        merged.push_back(position);
        return true;
    });
    // New keys beyond the last held one.
    merged.insert(merged.end(), next, fresh.end());
    sorted_ = std::move(merged);
    recent_.clear();
}

}  // namespace tarnwick::store
