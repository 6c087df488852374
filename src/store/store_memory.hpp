#pragma once
// How an open store holds its operations: each op a small fixed-size slot
// whose texts lie one after another in the store's arena, and the winner of
// each key in a flat index. Part of `Store`; nothing here locks.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "store/op.hpp"

namespace tarnwick::store {

class Names;

// One held op. Its writer and origin are names of the store's table (a log
// has few of them, each on many lines); its other texts start at `text` in
// the order key, value, sig, dlg, extra.
struct Slot {
    std::uint64_t seq = 0;
    std::uint64_t hlc = 0;
    std::uint64_t oseq = 0;
    const char* text = nullptr;
    std::uint32_t writer = 0, by = 0;  // in the store's names
    std::uint32_t key = 0, value = 0, sig = 0, dlg = 0, extra = 0;
    std::uint8_t present = 0;  // k_has_value | k_has_sig | k_has_dlg

    static constexpr std::uint8_t k_has_value = 1, k_has_sig = 2, k_has_dlg = 4;

    std::string_view key_text() const { return {text, key}; }
    OpRef ref(const Names& names) const;
};

// Memory for texts in blocks that never move: a text stays where it was put
// until the arena goes. Blocks grow with the arena, from 64 KiB for a small
// store to 16 MiB, so a store with a few keys costs little and a large one
// is made of few blocks. No block asks for huge pages: where the kernel
// compacts memory to find one (its default for a region that asks), a
// machine whose memory is full of cached files stalls on every 2 MiB, and
// opening a large log took a third longer than with plain pages.
class Arena {
public:
    Arena() = default;
    Arena(Arena&&) noexcept = default;
    Arena& operator=(Arena&&) noexcept = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    char* allocate(std::size_t size);
    std::size_t used() const { return used_; }

private:
    struct Free {
        std::size_t size;
        void operator()(char* p) const;
    };
    using Block = std::unique_ptr<char[], Free>;
    static Block new_block(std::size_t size);

    std::vector<Block> blocks_;
    char* cursor_ = nullptr;
    std::size_t left_ = 0;
    std::size_t used_ = 0;
    std::size_t next_block_ = 64 << 10;
};

// The writers and origins of a store, each text kept once.
class Names {
public:
    std::uint32_t intern(std::string_view text, Arena& arena);
    std::string_view text(std::uint32_t id) const { return texts_[id]; }


private:
    std::vector<std::string_view> texts_;
    std::unordered_map<std::string_view, std::uint32_t> ids_;
    // The names met last: lines come in runs of one writer and one origin.
    std::uint32_t recent_[2] = {k_none, k_none};
    static constexpr std::uint32_t k_none = 0xFFFFFFFF;
};

// Copies an op's texts into the arena and names and gives its slot.
Slot slot_of(const OpRef& op, Arena& arena, Names& names);

using Slots = std::vector<Slot>;

// A slot position with the first 16 bytes of its key as two big-endian
// numbers (zeros after the key's end): most keys order on these alone,
// without reading their text.
struct KeyEntry {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::size_t position = 0;
};

// The entries of slots [first, last), in key order, ties in position order;
// positions counted from `first`.
std::vector<KeyEntry> sorted_entries(const Slots& slots, std::size_t first, std::size_t last);

// The winning slot of each key, deletions included. Built in one pass as a
// sorted array of slot positions; keys that appear later wait in a small
// ordered side map and are merged in once it grows.
class KeyIndex {
public:
    // The winner of each key among all slots; of equal winners the first in
    // the log stays.
    void build(const Slots& slots, const Names& names);
    // The same from all slots' entries in key order.
    void build(const std::vector<KeyEntry>& entries, const Slots& slots, const Names& names);
    std::optional<std::size_t> find(std::string_view key, const Slots& slots) const;
    // Takes the slots from `first` on into the index, each where it wins.
    void take(std::size_t first, const Slots& slots, const Names& names);
    std::size_t size() const { return sorted_.size() + recent_.size(); }

    // Calls `visit(position)` for each key from the first at or after
    // `from`, in key order, while it returns true.
    template <class Visit>
    void scan(std::string_view from, const Slots& slots, Visit visit) const;

private:
    std::size_t lower(std::string_view key, const Slots& slots) const;
    void set(std::size_t position, const Slots& slots);
    // Merges the side map and `fresh` (positions of new keys, in key order)
    // into the array.
    void fold(const Slots& slots, const std::vector<std::size_t>& fresh = {});

    std::vector<std::size_t> sorted_;
    std::map<std::string_view, std::size_t> recent_;  // keys point into the arena
};

template <class Visit>
void KeyIndex::scan(std::string_view from, const Slots& slots, Visit visit) const {
    std::size_t i = lower(from, slots);
    auto r = recent_.lower_bound(from);
    while (i < sorted_.size() || r != recent_.end()) {
        const bool take_sorted =
            r == recent_.end() || (i < sorted_.size() && slots[sorted_[i]].key_text() < r->first);
        const std::size_t position = take_sorted ? sorted_[i++] : (r++)->second;
        if (!visit(position)) return;
    }
}

}  // namespace tarnwick::store
