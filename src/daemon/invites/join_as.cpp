// Joining a space from its link, and taking up again a space the person
// had left or paused on some device.

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "daemon/tap.hpp"
#include "daemon/runtime.hpp"
#include "daemon/tasks.hpp"
#include "model/space_folders.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

// The vault's "joined" list with the space's door key set; the caller
// holds the vault lock.
Result<void> keep_joined(vault::Vault& vault, const std::string& address, const hail::CapabilityKey& key) {
    json list = json::object();
    if (auto text = vault.get("joined")) {
        auto parsed = parse_json_strict(as_text(text->view()));
        if (!parsed) return std::unexpected(parsed.error());
        if (!parsed->is_object()) return fail(ErrorKind::corrupt, "the vault's list of joined spaces is not an object");
        list = std::move(*parsed);
    }
    list[address] = hex_encode(key.bytes().view());
    return vault.put_json("joined", list);
}

Result<void> make_copy(Daemon& d, const std::string& address, std::optional<std::string_view> name,
                       std::optional<std::string_view> door, bool paused, std::optional<std::string_view> chat,
                       const std::vector<std::string>& with) {
    if (replica_dir(d, address)) return {};  // the copy kept here stays as it is
    std::string free_name(name ? trimmed(*name) : std::string_view());
    if (free_name.empty()) free_name = address.substr(0, 8);
    const auto folder = TRY(space::fresh_dir_in(d.dir(), chat ? "chats" : "spaces", free_name, d.env()));
    auto record = space::Space::make(0, free_name, d.env());
    if (chat) record.chat = std::string(*chat);
    record.with = with;
    space::Replica replica;
    replica.address = address;
    replica.joined = d.env().now_ms() / 1000;
    if (door) replica.door = std::string(*door);
    replica.tier = space::Tier::members;
    replica.role = roles::Role::viewer;
    replica.paused = paused;
    record.replica = std::move(replica);
    return record.save(folder, d.env());
}

}  // namespace

Result<std::string> join_as(Daemon& d, std::string_view link, std::optional<std::string_view> name,
                            std::optional<std::string_view> door, bool paused, std::optional<std::string_view> chat,
                            const std::vector<std::string>& with) {
    const boot::HomeLink keys = TRY(boot::read_home_link(link));
    if (space(d, keys.address)) return fail(ErrorKind::conflict, "this device keeps that space; there is nothing to join");
    {
        // One hold from the list's read to its write: two joins at once
        // must not each write a list without the other's space.
        std::lock_guard lock(d.vault_lock());
        if (!(keys.record_key == keys.door_key))
            TRY(d.vault().put("record_cap/" + keys.address, keys.record_key.bytes().view()));
        TRY(keep_joined(d.vault(), keys.address, keys.door_key));
    }
    TRY(make_copy(d, keys.address, name, door, paused, chat, with));
    tell_changed(d, "joined", std::nullopt);
    // On the blocking pool: the fetch waits on other devices' doors, which
    // a thread of the runtime (the peer transport's own) must never do.
    if (Runtime* runtime = Runtime::current())
        runtime->blocking([weak = d.me(), address = keys.address] {
            const auto daemon = weak.lock();
            if (!daemon) return;
            if (auto status = sync_space(*daemon, address); !status) diag("sync", status.error().message);
        });
    return keys.address;
}

void joined_again(Daemon& d, std::string_view address) {
    const auto home = home_address(d);
    if (!home) return;
    const auto key = me_key(d, *home);
    if (!key) return;
    const auto held = d.own_rows().me_lock.lock_blocking();
    for (const std::string_view prefix : {std::string_view("me/left/"), std::string_view("me/paused/")}) {
        const std::string row_key = me::sealed_row(prefix, *key, address);
        if (!row_stands(d, *home, row_key)) continue;
        if (auto gone = write_row_as(d, *home, row_key, std::nullopt, std::nullopt); !gone) {
            diag("me", std::string(address) + ": " + gone.error().message);
            continue;
        }
        d.own_rows().me_applied.with([&](RowTexts& applied) { applied[row_key] = std::nullopt; });
    }
}

}  // namespace tarnwick::daemon
