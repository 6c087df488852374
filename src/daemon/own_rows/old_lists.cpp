// The take-overs of the lists older versions kept in the vault and in the
// followers file: each item becomes an own row unless its row stands, then
// the old store is removed, so that each list is taken over once. They run
// inside the writing pass, which holds `me_lock`; the vault mutex is held
// only to read or remove an entry.

#include <filesystem>
#include <system_error>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "model/old_lists.hpp"
#include "util/bytes.hpp"
#include "util/files.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

// The entry's text, none when the vault holds no such entry.
std::optional<std::string> kept_text(Daemon& d, std::string_view entry) {
    std::lock_guard lock(d.vault_lock());
    const auto bytes = d.vault().get(entry);
    if (!bytes) return std::nullopt;
    return std::string(as_text(bytes->view()));
}

Result<void> forget_entries(Daemon& d, std::initializer_list<std::string_view> entries) {
    std::lock_guard lock(d.vault_lock());
    for (const auto entry : entries) TRY(d.vault().delete_row(entry));
    return {};
}

// An old list waits while the home or its own-rows key is not here.
bool own_rows_key_here(Daemon& d) {
    const auto home = home_address(d);
    return home && me_key(d, *home);
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

}  // namespace

Result<void> take_over_people(Daemon& d) {
    const auto book_text = kept_text(d, "book");
    const auto following_text = kept_text(d, "following");
    if (!book_text && !following_text) return {};  // taken over before
    const auto book = TRY(me::old_book(view_of(book_text)));
    const auto following = TRY(me::old_following(view_of(following_text)));

    const auto contacts = me_entries(d, "me/contact/");
    const auto follows = me_entries(d, "me/follow/");
    for (const auto& contact : book)
        if (!me::has_member(contacts, "did", contact.did))
            TRY(me_put(d, "me/contact/", contact.did, me::contact_value(contact)));
    for (const auto& [did, since] : following)
        if (!me::has_member(follows, "did", did)) TRY(me_put(d, "me/follow/", did, me::follow_value(did, since)));
    return forget_entries(d, {"book", "following"});
}

Result<void> take_over_hashed(Daemon& d, std::string_view prefix, std::string_view entry) {
    const auto items = TRY(me::old_exact_map(view_of(kept_text(d, entry))));
    if (items.empty()) return {};
    if (!own_rows_key_here(d)) return {};

    std::set<std::string, std::less<>> standing;
    for (auto& row : me_rows(d, prefix)) standing.insert(std::move(row.key));
    for (const auto& [key, item] : items) {
        const std::string row_key = std::string(prefix) + key;
        if (!standing.contains(row_key)) TRY(me_write_text(d, row_key, item));
    }
    return forget_entries(d, {entry});
}

Result<void> take_over_list(Daemon& d, std::string_view prefix, std::string_view entry,
                            std::string_view id_member) {
    const auto items = TRY(me::old_map(view_of(kept_text(d, entry))));
    if (items.empty()) return {};
    if (!own_rows_key_here(d)) return {};

    const auto standing = me_entries(d, prefix);
    for (const auto& [key, item] : items) {
        if (me::has_member(standing, id_member, key)) continue;
        // An item that is neither an object nor null was not written by any
        // version of this program; it is left behind with the old list.
        auto value = me::listed_item(item, id_member, key);
        if (!value) continue;
        TRY(me_put(d, prefix, key, *value));
    }
    return forget_entries(d, {entry});
}

Result<void> take_over_followers(Daemon& d) {
    const auto file = d.dir() / std::string(me::k_followers_file);
    const auto text = read_file(file, d.env());
    if (!text) return {};
    // A file that does not parse holds no follower worth keeping.
    const auto followers = me::old_followers(*text).value_or(decltype(me::old_followers(*text))::value_type{});

    const auto standing = me_entries(d, "me/follower/");
    for (const auto& [did, times] : followers)
        if (!me::has_member(standing, "did", did))
            TRY(me_put(d, "me/follower/", did, me::follower_value(did, times.first, times.second)));
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) return fail(ErrorKind::io, "could not remove " + file.string() + ": " + ec.message());
    return {};
}

}  // namespace tarnwick::daemon
