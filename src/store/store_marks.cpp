// A store's marks (how far peers, readers and pushes have come) and its
// broadcast of new operations.

#include "store/store.hpp"

namespace tarnwick::store {

// ---- marks ----

StoreResult<void> Store::set_peer_mark(std::string_view name, std::uint64_t mark) {
    // A mark of 0 drops the entry instead of storing it; any other value overwrites the held one,
    // even a higher one.
    if (mark == 0) meta_.peers.erase(std::string(name));
    else meta_.peers[std::string(name)] = mark;
    return save_meta();
}

StoreResult<void> Store::set_pushed_mark(std::string_view name, std::uint64_t mark) {
    if (mark == 0) meta_.pushed.erase(std::string(name));
    else meta_.pushed[std::string(name)] = mark;
    return save_meta();
}

StoreResult<void> Store::set_reader_mark(std::string_view name, std::uint64_t mark) {
    const std::string n(name);
    // A reader's mark only moves forward: with 9 held, 7 or 9 succeeds without a save. A first
    // mark of 0 is stored, as there is no entry to compare with.
    if (auto it = meta_.readers.find(n); it != meta_.readers.end() && it->second >= mark) return {};
    meta_.readers[n] = mark;
    return save_meta();
}

StoreResult<void> Store::forget_reader(std::string_view name) {
    if (meta_.readers.erase(std::string(name)) == 0) return {};
    return save_meta();
}

StoreResult<void> Store::forget_peers() {
    meta_.peers.clear();
    meta_.pushed.clear();
    meta_.readers.clear();
    return save_meta();
}

StoreResult<void> Store::adopt_marks(std::string_view old_name, std::string_view new_name) {
    if (old_name == new_name) return {};
    bool changed = false;
    for (auto* marks : {&meta_.peers, &meta_.pushed}) {
        auto it = marks->find(std::string(old_name));
        if (it == marks->end()) continue;
        // Read before the erase, which invalidates `it`.
        const std::uint64_t mark = it->second;
        marks->erase(it);
        // A mark already held under the new name stays: with old at 5 and new at 8, the old entry
        // goes and 8 remains.
        marks->try_emplace(std::string(new_name), mark);
        changed = true;
    }
    if (!changed) return {};
    return save_meta();
}

StoreResult<void> Store::mark_synced() {
    meta_.synced_at = env_->now_ms();
    return save_meta();
}

// Highest mark among readers and pushes, peers left out: readers at 5 and 9 with a push at 7 give
// 9. With no marks the result is empty, which differs from 0.
std::optional<std::uint64_t> Store::taken() const {
    std::optional<std::uint64_t> top;
    for (const auto* marks : {&meta_.readers, &meta_.pushed})
        for (const auto& [name, mark] : *marks) top = std::max(top.value_or(0), mark);
    return top;
}

// ---- broadcast ----

Broadcast<Op>::Receiver Store::subscribe() { return tx_.subscribe(); }

// The op goes to the broadcast only and is not added to the log here; it carries the current
// `hlc_` without advancing it.
void Store::push_from(std::string_view writer, std::string_view value, std::optional<std::string_view> sender) {
    Op op;
    op.hlc = hlc_;
    op.writer = std::string(writer);
    op.key = std::string(k_push_key);
    op.value = std::string(value);
    if (sender) {
        std::string from;
        // An empty sender still sets `from`; only nullopt leaves it out.
        append_json_string(from, *sender);
        op.set_extra("from", from);
    }
    tx_.send(op);
}

void Store::push_event(std::string_view writer, std::string_view value) { push_from(writer, value, std::nullopt); }

}  // namespace tarnwick::store
