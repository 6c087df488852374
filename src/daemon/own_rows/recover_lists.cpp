// The person's lists gathered back from own rows into the vault forms that
// the recovery seal carries.

#include <array>

#include "daemon/own_rows/own_rows.hpp"

namespace tarnwick::daemon {
namespace {

struct KeyedList {
    std::string_view name;
    std::string_view prefix;
    std::string_view member;
};

constexpr std::array<KeyedList, 6> k_keyed_lists = {{
    {"knocks", "me/knock/", "from"},
    {"invitations", "me/asked/", "address"},
    {"mail", "me/mail/", "id"},
    {"outbox", "me/outbox/", "id"},
    {"blocked", "me/block/", "did"},
    {"bookmarks", "me/bookmark/", "id"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 3> k_hashed_lists = {{
    {"invites", "me/invite/"},
    {"invites_spent", "me/spent/"},
    {"invites_taken", "me/taken/"},
}};

json following_of(Daemon& d) {
    json out = json::object();
    for (const json& value : me_entries(d, "me/follow/")) {
        if (!value.is_object()) continue;
        const auto did = value.find("did");
        const auto since = value.find("since");
        if (did == value.end() || !did->is_string() || since == value.end() || !since->is_number_unsigned()) continue;
        out[did->get<std::string>()] = since->get<std::uint64_t>();
    }
    return out;
}

json keyed_by(Daemon& d, std::string_view prefix, std::string_view member) {
    json out = json::object();
    for (json& value : me_entries(d, prefix)) {
        if (!value.is_object()) continue;
        const auto key = value.find(member);
        if (key == value.end() || !key->is_string()) continue;
        const std::string name = key->get<std::string>();
        out[name] = std::move(value);  // a later one stands
    }
    return out;
}

// Compact JSON; none for a list holding text that JSON cannot carry.
std::optional<std::string> written(const json& list) {
    try {
        return to_compact(list);
    } catch (const json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> lists_to_recover(Daemon& d) {
    const json following = following_of(d);
    json book = json::array();
    for (json& value : me_entries(d, "me/contact/")) book.push_back(std::move(value));
    std::vector<std::pair<std::string, std::string>> out;
    auto add = [&](std::string_view name, const json& list) {
        if (auto text = written(list)) out.emplace_back(std::string(name), std::move(*text));
    };
    add("book", book);
    add("following", following);
    for (const KeyedList& list : k_keyed_lists) add(list.name, keyed_by(d, list.prefix, list.member));
    for (const auto& [name, prefix] : k_hashed_lists) {
        json rows = json::object();
        for (MeRow& row : me_rows(d, prefix))
            if (row.key.starts_with(prefix)) rows[row.key.substr(prefix.size())] = std::move(row.value);
        add(name, rows);
    }
    return out;
}

}  // namespace tarnwick::daemon
