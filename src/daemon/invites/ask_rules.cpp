/*
 * Holds the rules for an ask to join that need no daemon: what body is acceptable, which older
 * rows must make room, and how often one peer group may ask at a door. The free functions work on
 * their arguments alone. AskFlood is the one part with state, a map of recent times under its own
 * mutex.
 */
#include "daemon/invites/ask_rules.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace tarnwick::daemon {
namespace {

std::string ask_member_text(const json& body, const char* key) {
    const auto found = body.find(key);
    if (found == body.end() || !found->is_string()) return {};
    return std::string(trim_unicode_space(found->get_ref<const std::string&>()));
}

// Within the character bound, well-formed, and free of control characters.
bool within_ask_limit(std::string_view text, std::size_t chars) {
    // The length is compared in decoded characters, not bytes, so 140 two-byte letters still fit a
    // bound of 140.
    const auto decoded = utf8_decode(text);
    if (!decoded || decoded->size() > chars) return false;
    return std::none_of(decoded->begin(), decoded->end(), [](char32_t c) { return is_control(c); });
}

}  // namespace

std::optional<AskBody> read_ask_body(std::string_view body) {
    AskBody out;
    const auto parsed = parse_json(body);
    // A body that does not parse leaves both fields empty, and empty text passes the limits, so it
    // counts as an ask without name or line.
    if (parsed && parsed->is_object()) {
        out.name = ask_member_text(*parsed, "name");
        out.text = ask_member_text(*parsed, "text");
    }
    if (!within_ask_limit(out.text, k_ask_text_chars) || !within_ask_limit(out.name, k_ask_name_chars)) return std::nullopt;
    return out;
}

std::optional<std::uint64_t> ask_at(const json& value) {
    if (!value.is_object()) return std::nullopt;
    const auto at = value.find("at");
    if (at == value.end()) return std::nullopt;
    if (at->is_number_unsigned()) return at->get<std::uint64_t>();
    // The JSON library stores a number built from a signed integer as signed even when it is
    // positive, so that form is accepted too.
    if (at->is_number_integer() && at->get<std::int64_t>() >= 0) return at->get<std::uint64_t>();
    return std::nullopt;
}

std::vector<std::string> asks_pushed_out(const std::vector<std::pair<std::string, json>>& others) {
    std::vector<std::pair<std::uint64_t, const std::string*>> by_age;
    by_age.reserve(others.size());
    // The pointers refer into `others`, which must stay unchanged until the names are copied out.
    for (const auto& [did, value] : others) by_age.emplace_back(ask_at(value).value_or(0), &did);
    std::stable_sort(by_age.begin(), by_age.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> out;
    // Newest first, so with 201 other rows the ones at index 199 and 200, the two oldest, are
    // given back.
    for (std::size_t i = k_ask_rows_kept; i < by_age.size(); ++i) out.push_back(*by_age[i].second);
    return out;
}

bool AskFlood::admit(std::string_view door, std::string_view group, std::chrono::steady_clock::time_point now) {
    std::string key;
    key.reserve(door.size() + 1 + group.size());
    key.append(door).append(" ").append(group);
    std::lock_guard lock(mutex_);
    // Groups whose asks all lapsed are let go, so the map holds only the
    // groups of the last hour.
    for (auto it = seen_.begin(); it != seen_.end();) {
        auto& times = it->second;
        while (!times.empty() && now - times.front() >= k_ask_group_window) times.pop_front();
        // Times are appended in call order, so the oldest is at the front and popping can stop at
        // the first one still inside the window.
        it = times.empty() ? seen_.erase(it) : std::next(it);
    }
    auto& times = seen_[key];
    // A refused ask is not recorded, so repeated tries do not lengthen the wait: a place frees up
    // once the oldest counted ask is an hour old.
    if (times.size() >= k_asks_per_group) return false;
    times.push_back(now);
    return true;
}

}  // namespace tarnwick::daemon
