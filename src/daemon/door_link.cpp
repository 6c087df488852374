// The daemon's side of the door: what a live space asks of the daemon that
// raised it. Held by the daemon, seen weakly by the live spaces; it holds
// the daemon weakly too, so that a door request finishing after the daemon
// has gone finds nothing rather than keeping it alive.

#include <algorithm>

#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "daemon/lan_ip.hpp"
#include "daemon/feed.hpp"
#include "daemon/pointers.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/ways/ways.hpp"
#include "door/live_space.hpp"
#include "model/cards.hpp"
#include "model/keeper.hpp"
#include "model/space_folders.hpp"
#include "store/frame_store.hpp"
#include "store/store.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {

std::vector<std::string> owner_dids(Daemon& d) {
    std::vector<std::string> dids{d.user_did()};
    for (const std::string& device : d.keeper().devices)
        if (std::find(dids.begin(), dids.end(), device) == dids.end()) dids.push_back(device);
    return dids;
}

Result<std::shared_ptr<door::RowStore>> frame_store_at(Daemon& d, const std::filesystem::path& folder, bool create) {
    if (folder.empty()) return fail(ErrorKind::io, "a frame held in a space keeps no store of its own");
    const auto paths = store::framestore::paths(folder);
    const std::string key = paths.log.string();
    // Held across the open, so that two requests never open one log twice.
    return d.door_here().frame_stores.with(
        [&](std::map<std::string, std::shared_ptr<door::RowStore>>& open) -> Result<std::shared_ptr<door::RowStore>> {
            if (auto found = open.find(key); found != open.end()) return found->second;
            std::error_code ec;
            if (!create && !std::filesystem::exists(paths.log, ec)) return std::shared_ptr<door::RowStore>();
            auto store = store::Store::open_with(paths.log, paths.meta, d.vault().device_key().address(),
                                                 store::Compaction::allowed);
            if (!store) return std::unexpected(store.error().to_error());
            auto held = std::make_shared<door::RowStore>(std::move(*store));
            open.emplace(key, held);
            return held;
        });
}

namespace {

class Link final : public door::DaemonLink {
public:
    explicit Link(std::weak_ptr<Daemon> daemon) : daemon_(std::move(daemon)) {}

    std::optional<std::string> card_name(std::string_view address, std::string_view did) override {
        const auto d = daemon_.lock();
        if (!d) return std::nullopt;
        auto card = d->cards().shown(address, did);
        if (!card) return std::nullopt;
        return card->name;
    }
    std::string display_name() override {
        const auto d = daemon_.lock();
        return d ? d->display().name : std::string();
    }
    // Every space is kept whole here until the sync engine keeps some on
    // demand.
    bool on_demand(std::string_view) override { return false; }
    std::string user_did() override {
        const auto d = daemon_.lock();
        return d ? d->user_did() : std::string();
    }
    std::vector<std::string> owner_dids() override {
        const auto d = daemon_.lock();
        if (!d) return {};
        return daemon::owner_dids(*d);
    }
    std::optional<std::string> home_address() override {
        const auto d = daemon_.lock();
        if (!d) return std::nullopt;
        for (const auto& [folder, record] : space::all(d->dir(), d->env())) {
            if (!record.home) continue;
            auto address = address_of_index(*d, record.index);
            if (address) return std::move(*address);
        }
        return std::nullopt;
    }
    // Large tables are left to other devices only by the sync engine.
    bool large_away(std::string_view, std::string_view) override { return false; }
    // What follows a change (pushing new rows to the space's other doors,
    // nudging the person's devices) is the sync engine's; the pages of the
    // space are told here.
    void touched(std::string_view address, bool, bool) override {
        if (const auto d = daemon_.lock()) daemon::tell_pages(*d, address, "files");
    }
    // Which doors a push goes to again is the sync engine's to keep.
    void door_watched(std::string_view, std::string_view, std::string_view) override {}
    void tell_pages(std::string_view address, std::string_view topic) override {
        if (const auto d = daemon_.lock()) daemon::tell_pages(*d, address, topic);
    }
    std::optional<ordered_json> public_pointer(std::string_view name) override {
        const auto d = daemon_.lock();
        if (!d) return std::nullopt;
        return daemon::public_pointer(*d, name);
    }
    ordered_json public_pointers() override {
        const auto d = daemon_.lock();
        return d ? daemon::public_pointers(*d) : ordered_json::array();
    }
    std::shared_ptr<door::Visitors> visitors() override {
        const auto d = daemon_.lock();
        return d ? d->door_here().visitors : nullptr;
    }
    Result<void> log_table(std::string_view, const std::filesystem::path&, std::string_view) override {
        return seam("table files are logged in a space's rows by space rows and tables, which are not built yet");
    }
    Result<std::shared_ptr<door::RowStore>> frame_store_at(const std::filesystem::path& folder, bool create) override {
        const auto d = daemon_.lock();
        if (!d) return fail(ErrorKind::unavailable, "this Tarnwick has shut down");
        return daemon::frame_store_at(*d, folder, create);
    }
    std::shared_ptr<const door::LiveSpace> live_space(std::string_view address) override {
        const auto d = daemon_.lock();
        if (!d) return nullptr;
        auto found = daemon::live_space(*d, address);
        return found ? *found : nullptr;
    }
    // Neighbours on the LAN are found by reachability, not built yet.
    std::vector<std::string> near_addresses() override { return {}; }
    std::vector<std::string> own_addresses() override {
        std::vector<std::string> own;
        if (auto lan = lan_ip()) own.push_back(std::move(*lan));
        if (auto v6 = global_v6()) own.push_back(std::move(*v6));
        return own;
    }

private:
    std::weak_ptr<Daemon> daemon_;
};

}  // namespace

std::unique_ptr<door::DaemonLink> make_link(Daemon& d) { return std::make_unique<Link>(d.me()); }

}  // namespace tarnwick::daemon
