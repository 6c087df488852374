// Joining a space from its link, taking up again a space the person had
// left or paused on some device, and the act rows that say so.

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/invites/join_forms.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "model/space_folders.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

Result<void> make_copy(Daemon& d, const CopyAsked& asked, std::optional<std::string_view> name) {
    if (replica_dir(d, asked.address)) return {};  // the copy kept here stays as it is
    const std::string free_name = copy_name(name, asked.address);
    const auto folder = TRY(space::fresh_dir_in(d.dir(), asked.chat ? space::k_chats : space::k_spaces, free_name,
                                                d.env()));
    auto record = space::Space::make(0, free_name, d.env());
    make_joined_copy(record, asked, d.env().now_ms() / 1000);
    return record.save(folder, d.env());
}

}  // namespace

Result<std::string> join_as(Daemon& d, std::string_view link, std::optional<std::string_view> name,
                            std::optional<std::string_view> door, bool paused, std::optional<std::string_view> chat,
                            const std::vector<std::string>& with) {
    const LinkKeys keys = TRY(parse_link_keys(link));
    if (space(d, keys.address)) return fail(ErrorKind::conflict, "this device keeps that space; there is nothing to join");
    {
        // One hold from the list's read to its write: a join, a leave or a
        // key change at the same time must not each write a list without
        // the other's change.
        std::lock_guard lock(d.vault_lock());
        if (keys.record_key) TRY(d.vault().put("record_cap/" + keys.address, keys.record_key->bytes().view()));
        const auto stored = d.vault().get("joined");
        const json list = TRY(with_joined(stored ? std::optional<std::string_view>(as_text(stored->view())) : std::nullopt,
                                          keys.address, hex_encode(keys.door_key.bytes().view())));
        TRY(d.vault().put_json("joined", list));
    }
    CopyAsked asked{keys.address, door ? std::optional<std::string>(*door) : std::nullopt, paused,
                    chat ? std::optional<std::string>(*chat) : std::nullopt, with};
    TRY(make_copy(d, asked, name));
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

void say_act(Daemon& d, std::string_view space, std::string_view label, std::string_view key,
             std::optional<std::string_view> value) {
    if (auto written = write_row_as(d, space, key, value, std::nullopt); !written) {
        diag("me", std::string(label) + ": " + written.error().message);
        return;
    }
    // Noted as this device's own, so the writing pass does not take the row
    // for another device's change.
    d.own_rows().me_applied.with([&](RowTexts& applied) {
        applied[std::string(key)] = value ? std::optional<std::string>(*value) : std::nullopt;
    });
}

void joined_again(Daemon& d, std::string_view address) {
    const auto home = home_address(d);
    if (!home) return;
    const auto key = me_key(d, *home);
    if (!key) return;
    const auto held = d.own_rows().me_lock.lock_blocking();
    for (const std::string_view prefix : {std::string_view("me/left/"), std::string_view("me/paused/")}) {
        const std::string row_key = me::sealed_row(prefix, *key, address);
        if (row_stands(d, *home, row_key)) say_act(d, *home, address, row_key, std::nullopt);
    }
}

}  // namespace tarnwick::daemon
