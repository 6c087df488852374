#pragma once
// A map or set of the sync state that notes, for every key it changes, what
// the key held when the state was read, so that a save writes those keys
// alone rather than comparing every entry with what was saved: in a space
// of a million files, that comparison was most of each batch's work.
//
// Reads are the container's own. Every change goes through the members
// below, which note the key first (a container cleared or put in place
// whole notes every key of the old and the new); a change the notes cannot
// follow (the container handed out whole, or more keys than
// `k_most_noted`) gives them up, and a save then compares every entry.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

namespace tarnwick::store::sync {

// Past this many keys, a noted change costs more than the walk it spares.
inline constexpr std::size_t k_most_noted = 1 << 16;

template <class Container>
class Noted {
    static constexpr bool k_set = std::is_same_v<typename Container::key_type, typename Container::value_type>;

    template <class C, bool set>
    struct Held {
        using type = std::optional<typename C::mapped_type>;
    };
    template <class C>
    struct Held<C, true> {
        using type = bool;
    };

public:
    using container_type = Container;
    using key_type = typename Container::key_type;
    using value_type = typename Container::value_type;
    using size_type = typename Container::size_type;
    using const_iterator = typename Container::const_iterator;
    using iterator = const_iterator;
    // What a noted key held when the state was read: its value or none, or
    // for a set whether it was there.
    using Was = typename Held<Container, k_set>::type;

    // A copy, or one put in place of another, takes its notes and the
    // version they are from along.
    Noted() = default;
    Noted(Container items) : items_(std::move(items)) {}
    Noted(std::initializer_list<value_type> items) : items_(items) {}
    // Put in place as a whole: every key of the old and the new is noted.
    Noted& operator=(Container items) {
        replace(std::move(items));
        return *this;
    }
    Noted& operator=(std::initializer_list<value_type> items) {
        replace(Container(items));
        return *this;
    }

    const Container& items() const { return items_; }
    operator const Container&() const { return items_; }

    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    size_type size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    template <class K>
    const_iterator find(const K& key) const {
        return items_.find(key);
    }
    template <class K>
    bool contains(const K& key) const {
        return items_.contains(key);
    }
    template <class K>
    size_type count(const K& key) const {
        return items_.count(key);
    }
    template <class K>
    const auto& at(const K& key) const {
        return items_.at(key);
    }

    auto& operator[](const key_type& key)
        requires(!k_set)
    {
        note(key);
        return items_[key];
    }
    template <class V>
    std::pair<const_iterator, bool> insert_or_assign(const key_type& key, V&& value)
        requires(!k_set)
    {
        note(key);
        return items_.insert_or_assign(key, std::forward<V>(value));
    }
    template <class V>
    std::pair<const_iterator, bool> emplace(const key_type& key, V&& value)
        requires(!k_set)
    {
        note(key);
        return items_.emplace(key, std::forward<V>(value));
    }
    void insert(const key_type& key)
        requires k_set
    {
        note(key);
        items_.insert(key);
    }
    size_type erase(const key_type& key) {
        note(key);
        return items_.erase(key);
    }
    const_iterator erase(const_iterator at) {
        note(key_of(*at));
        return items_.erase(at);
    }
    template <class Pred>
    size_type erase_if(Pred&& pred) {
        size_type erased = 0;
        for (auto at = items_.begin(); at != items_.end();) {
            if (!pred(*at)) {
                ++at;
                continue;
            }
            note(key_of(*at));
            at = items_.erase(at);
            ++erased;
        }
        return erased;
    }
    void clear() { replace(Container{}); }
    // The container itself, for a caller that changes it as a whole: the
    // notes give up.
    Container& whole() {
        give_up();
        return items_;
    }

    bool operator==(const Noted& other) const { return items_ == other.items_; }
    bool operator==(const Container& other) const { return items_ == other; }

    // The keys changed since the container was saved version `version`,
    // with what each held then; none once the notes gave up or when they
    // are from another version.
    const std::map<key_type, Was>* notes_since(std::uint64_t version) const {
        return gave_up_ || version_ != version ? nullptr : &was_;
    }
    // The container as it stands is saved version `version`: nothing is
    // changed yet. Const, since saving does not change what it holds.
    void saved_as(std::uint64_t version) const {
        was_.clear();
        gave_up_ = false;
        version_ = version;
    }

private:
    static const key_type& key_of(const value_type& item) {
        if constexpr (k_set) return item;
        else return item.first;
    }

    void note(const key_type& key) {
        if (gave_up_ || was_.contains(key)) return;
        if (was_.size() >= k_most_noted) {
            give_up();
            return;
        }
        if constexpr (k_set) {
            was_.emplace(key, items_.contains(key));
        } else {
            const auto found = items_.find(key);
            was_.emplace(key, found == items_.end() ? Was{} : Was{found->second});
        }
    }
    void give_up() {
        was_.clear();
        gave_up_ = true;
    }
    void replace(Container items) {
        if (!gave_up_ && was_.size() + items_.size() + items.size() > k_most_noted) give_up();
        for (const auto& item : items_) note(key_of(item));
        for (const auto& item : items) note(key_of(item));
        items_ = std::move(items);
    }

    Container items_;
    mutable std::map<key_type, Was> was_;
    mutable bool gave_up_ = false;
    mutable std::uint64_t version_ = 0;
};

}  // namespace tarnwick::store::sync
