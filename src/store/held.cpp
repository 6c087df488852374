// The (by, oseq) pairs a store holds, as runs per origin.

#include <limits>

#include "store/store.hpp"
#include "store/store_util.hpp"

namespace tarnwick::store {
namespace {


}  // namespace

// Each origin maps the first number of a run to its last. Runs neither overlap nor touch, so only
// the run starting at or before oseq can hold it. With runs 1-5 and 8-9, asking for 7 finds 1-5,
// and 5 < 7 says no.
bool Held::contains(const HeldId& id) const {
    // Ops come in runs of one origin: try the last one before hashing.
    const auto origin = last_ != origins_.end() && last_->first == id.by ? Origins::const_iterator(last_)
                                                                          : origins_.find(id.by);
    if (origin == origins_.end()) return false;
    const Runs& runs = origin->second;
    auto after = runs.upper_bound(id.oseq);
    if (after == runs.begin()) return false;
    return std::prev(after)->second >= id.oseq;
}

Held::Held(Held&& other) noexcept
    : origins_(std::move(other.origins_)), count_(std::exchange(other.count_, 0)), last_(origins_.end()) {
    // last_ is an iterator into origins_, so both sides reset it whenever the map's content moves.
    other.origins_.clear();
    other.last_ = other.origins_.end();
}

Held& Held::operator=(Held&& other) noexcept {
    if (this != &other) {
        origins_ = std::move(other.origins_);
        count_ = std::exchange(other.count_, 0);
        last_ = origins_.end();
        other.origins_.clear();
        other.last_ = other.origins_.end();
    }
    return *this;
}

// Returns false for a pair already held, and otherwise counts it and keeps the runs merged. With
// runs 1-3 and 5-6, inserting 4 extends the first to 4, then joins both into 1-6.
bool Held::insert(const HeldId& id) {
    auto origin = last_ != origins_.end() && last_->first == id.by ? last_ : origins_.find(id.by);
    if (origin == origins_.end()) origin = origins_.emplace(std::string(id.by), Runs{}).first;
    last_ = origin;
    Runs& runs = origin->second;
    const std::uint64_t n = id.oseq;
    auto next = runs.upper_bound(n);
    if (next != runs.begin()) {
        auto run = std::prev(next);
        if (run->second >= n) return false;
        if (run->second + 1 == n) {
            run->second = n;
            // Joins the following run when it starts right after.
            if (next != runs.end() && n != k_u64_max && next->first == n + 1) {
                run->second = next->second;
                runs.erase(next);
            }
            ++count_;
            return true;
        }
    }
    // The run's start is its key, so growing downwards means replacing the entry. The maximum is
    // excluded because n + 1 would wrap to 0.
    if (next != runs.end() && n != k_u64_max && next->first == n + 1) {
        const std::uint64_t last = next->second;
        runs.erase(next);
        runs.emplace(n, last);
    } else {
        runs.emplace_hint(next, n, n);
    }
    ++count_;
    return true;
}

void Held::clear() {
    origins_.clear();
    last_ = origins_.end();
    count_ = 0;
}

}  // namespace tarnwick::store
