/*
 * Keeps a bounded map of presence ops and tells subscribers of each change. Every change enters
 * through say, which stores, refreshes or erases under the lock and broadcasts after releasing it;
 * leave goes through it too. Both say and watch clear out old entries before they use the map.
 */
#include "door/here.hpp"

#include "util/json.hpp"

namespace tarnwick::door {

namespace {

std::string presence_key(std::string_view from, std::string_view device) {
    std::string key(from);
    key += ' ';
    key += device;
    return key;
}

// Only an object whose bye is the boolean true counts; {"bye":1}, or text that does not parse, is
// treated as ordinary presence.
bool is_leaving(std::string_view text) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return false;
    auto bye = parsed->find("bye");
    return bye != parsed->end() && bye->is_boolean() && bye->get<bool>();
}

std::string json_string(std::string_view text) {
    std::string out;
    store::append_json_string(out, text);
    return out;
}

}  // namespace

// The caller must hold mutex_. An entry exactly 75 seconds old stays, since the test is strict.
void Here::drop_old(std::chrono::steady_clock::time_point now) {
    std::erase_if(present_, [&](const auto& entry) { return now - entry.second.at > k_here_life; });
}

bool Here::say(std::string_view from, std::string_view device, std::string_view text) {
    store::Op op;
    op.writer = "member:" + std::string(from);
    op.key = std::string(k_here_key);
    op.value = std::string(text);
    op.hlc = env_.now_ms();
    op.set_extra("device", json_string(device));
    op.set_extra("from", json_string(from));
    const bool leaving = is_leaving(text);
    {
        const auto now = env_.steady_now();
        std::lock_guard lock(mutex_);
        // Runs before the size test, so expired entries do not use up the k_here_max places.
        drop_old(now);
        std::string key = presence_key(from, device);
        if (leaving) {
            present_.erase(key);
        } else if (auto found = present_.find(key); found != present_.end()) {
            // A refresh restarts the entry's age and works even when the map is full.
            found->second = Entry{op, now};
        } else if (present_.size() < k_here_max) {
            present_.emplace(std::move(key), Entry{op, now});
        }
    }
    bool received = false;
    // received turns true only if send_made calls this function to build the op.
    tx_.send_made([&] {
        received = true;
        return op;
    });
    return received;
}

void Here::leave(std::string_view from, std::string_view device) {
    bool known = false;
    {
        std::lock_guard lock(mutex_);
        known = present_.contains(presence_key(from, device));
    }
    // The lock is released first because say takes the same mutex, which is not recursive; holding
    // it here would deadlock.
    if (known) say(from, device, R"({"bye":true})");
}

Here::Watched Here::watch() {
    Watched watched{{}, tx_.subscribe()};
    const auto now = env_.steady_now();
    std::lock_guard lock(mutex_);
    drop_old(now);
    watched.present.reserve(present_.size());
    for (const auto& [key, entry] : present_) watched.present.push_back(entry.op);
    return watched;
}

// May count expired entries that no say or watch has dropped yet.
std::size_t Here::size() const {
    std::lock_guard lock(mutex_);
    return present_.size();
}

std::string knock_text(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return {};
    auto text = parsed->find("text");
    if (text == parsed->end() || !text->is_string()) return {};
    return text->get<std::string>();
}

}  // namespace tarnwick::door
