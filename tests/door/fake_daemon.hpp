#pragma once
// A daemon as the door's tests need it: every answer a field the test sets.

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "door/live_space.hpp"
#include "door/visitors.hpp"

namespace tarnwick::door::testing {

struct FakeDaemon : DaemonLink {
    std::map<std::string, std::string> cards;
    std::string display = "The Keeper";
    bool demand = false;
    std::string user = "did:dht:person";
    std::vector<std::string> owners{"did:dht:person"};
    std::optional<std::string> home;
    std::vector<std::string> large_tables;
    std::vector<std::tuple<std::string, bool, bool>> touches;
    std::shared_ptr<Visitors> registry = std::make_shared<Visitors>(VisitorsHooks{});

    std::optional<std::string> card_name(std::string_view, std::string_view did) override {
        auto it = cards.find(std::string(did));
        if (it == cards.end()) return std::nullopt;
        return it->second;
    }
    std::string display_name() override { return display; }
    bool on_demand(std::string_view) override { return demand; }
    std::string user_did() override { return user; }
    std::vector<std::string> owner_dids() override { return owners; }
    std::optional<std::string> home_address() override { return home; }
    bool large_away(std::string_view, std::string_view table) override {
        for (const auto& t : large_tables)
            if (t == table) return true;
        return false;
    }
    void touched(std::string_view address, bool offer, bool publish) override {
        touches.emplace_back(std::string(address), offer, publish);
    }
    std::shared_ptr<Visitors> visitors() override { return registry; }
    std::vector<std::string> logged_tables;
    Result<void> log_table(std::string_view, const std::filesystem::path&, std::string_view name) override {
        logged_tables.emplace_back(name);
        return {};
    }
    std::map<std::string, std::shared_ptr<const LiveSpace>> spaces;
    std::shared_ptr<const LiveSpace> live_space(std::string_view address) override {
        auto it = spaces.find(std::string(address));
        return it == spaces.end() ? nullptr : it->second;
    }
    std::vector<std::string> near;
    std::vector<std::string> own;
    std::vector<std::string> near_addresses() override { return near; }
    std::vector<std::string> own_addresses() override { return own; }
    std::vector<std::tuple<std::string, std::string, std::string>> watched;
    void door_watched(std::string_view address, std::string_view author, std::string_view op_key) override {
        watched.emplace_back(address, author, op_key);
    }
    std::vector<std::pair<std::string, std::string>> told;
    void tell_pages(std::string_view address, std::string_view topic) override { told.emplace_back(address, topic); }
    ordered_json pointers = ordered_json::object();
    std::optional<ordered_json> public_pointer(std::string_view name) override {
        auto found = pointers.find(std::string(name));
        if (found == pointers.end()) return std::nullopt;
        return *found;
    }
    ordered_json public_pointers() override { return pointers; }
    Result<std::shared_ptr<Exclusive<store::Store>>> frame_store_at(const std::filesystem::path&, bool) override {
        return seam("frame stores in tests");
    }

    // Sign-in, keys and seats: a field a test sets answers; unset, the
    // daemon's seam answers.
    std::optional<std::uint64_t> card_at;
    std::optional<bool> home_elsewhere;
    std::optional<hail::SigningKey> identity;
    bool answers_identity = false;
    std::optional<hail::SignedDelegation> renewed;
    std::vector<std::string> seen_devices;
    std::optional<std::optional<hail::CapabilityKey>> record_key;
    std::vector<std::pair<std::string, Bytes>> seat_keys;
    std::set<std::string, std::less<>> multi;
    std::optional<Result<json>> library;
    std::vector<std::string> hailed;

    Result<std::optional<std::uint64_t>> card_here(std::string_view address, std::string_view did) override {
        if (!card_at) return DaemonLink::card_here(address, did);
        return card_at;
    }
    Result<bool> home_is_elsewhere() override {
        if (!home_elsewhere) return DaemonLink::home_is_elsewhere();
        return *home_elsewhere;
    }
    Result<std::optional<hail::SigningKey>> identity_key() override {
        if (!answers_identity) return DaemonLink::identity_key();
        return identity;
    }
    Result<void> seen(std::string_view device) override {
        seen_devices.emplace_back(device);
        return {};
    }
    Result<std::optional<hail::SignedDelegation>> device_delegation(std::string_view device) override {
        if (!renewed) return DaemonLink::device_delegation(device);
        return renewed;
    }
    Result<std::optional<hail::CapabilityKey>> record_key_of(std::string_view address) override {
        if (!record_key) return DaemonLink::record_key_of(address);
        return *record_key;
    }
    Result<std::vector<std::pair<std::string, Bytes>>> seat_keys_of(std::string_view) override { return seat_keys; }
    Result<std::set<std::string, std::less<>>> multi_hosted(std::string_view) override { return multi; }
    Result<json> frame_files(std::string_view id) override {
        if (!library) return DaemonLink::frame_files(id);
        return *library;
    }
    Result<void> hail_back(std::string_view, std::string_view way) override {
        hailed.emplace_back(way);
        return {};
    }

    // Row writes, replication and pushes: each call is noted; a field a test
    // sets answers, unset the daemon's seam answers.
    std::vector<std::string> rosters_applied;
    std::vector<std::tuple<std::string, std::string, std::string, std::uint64_t>> refused_notes;
    std::optional<std::filesystem::path> library_root;
    std::map<std::string, std::shared_ptr<RowStore>, std::less<>> library_stores;
    std::vector<std::string> rotated;
    std::optional<Error> rotate_fails;
    std::vector<roles::Member> told_members;
    std::optional<std::set<std::string, std::less<>>> quiet;
    std::vector<store::Op> forwarded;

    Result<void> apply_roster(std::string_view address) override {
        rosters_applied.emplace_back(address);
        return {};
    }
    Result<void> note_refused(std::string_view address, std::string_view peer, std::string_view table,
                              std::uint64_t rows) override {
        refused_notes.emplace_back(address, peer, table, rows);
        return {};
    }
    Result<std::filesystem::path> library_folder() override {
        if (!library_root) return DaemonLink::library_folder();
        return *library_root;
    }
    Result<std::shared_ptr<RowStore>> library_store(std::string_view id) override {
        if (!library_root) return DaemonLink::library_store(id);
        auto found = library_stores.find(id);
        if (found != library_stores.end()) return found->second;
        const auto folder = *library_root / std::string(id) / "data";
        std::filesystem::create_directories(folder);
        auto opened = store::Store::open(folder / "store.jsonl", "door");
        if (!opened) return std::unexpected(opened.error().to_error());
        auto held = std::make_shared<RowStore>(std::move(*opened));
        library_stores.emplace(std::string(id), held);
        return held;
    }
    Result<void> rotate(std::string_view address) override {
        rotated.emplace_back(address);
        if (rotate_fails) return std::unexpected(*rotate_fails);
        return {};
    }
    Result<void> tell_member(std::string_view, const roles::Member& member) override {
        told_members.push_back(member);
        return {};
    }
    Result<std::set<std::string, std::less<>>> quiet_chats() override {
        if (!quiet) return DaemonLink::quiet_chats();
        return *quiet;
    }
    Result<void> forward_push(std::string_view, const store::Op& op) override {
        forwarded.push_back(op);
        return {};
    }

    // The space view and running a folder: a field a test sets answers;
    // unset, the daemon's seam (or its default) answers.
    std::map<std::string, std::string, std::less<>> device_names;
    bool every_space_on_demand = false;
    std::map<std::string, ordered_json, std::less<>> shown_cards;
    std::optional<std::set<std::string, std::less<>>> code_gone_ids;
    std::optional<json> hosting;
    std::optional<json> links_view;
    std::optional<std::vector<std::string>> waits;
    std::optional<bool> requests;
    std::optional<json> asking;
    std::function<Result<void>(std::string_view path, bool frame, bool yes)> on_run;

    std::optional<std::string> device_named(std::string_view device) override {
        auto found = device_names.find(device);
        if (found == device_names.end()) return std::nullopt;
        return found->second;
    }
    bool on_demand_device() override { return every_space_on_demand; }
    std::optional<ordered_json> card_shown(std::string_view, std::string_view did) override {
        auto found = shown_cards.find(did);
        if (found == shown_cards.end()) return std::nullopt;
        return found->second;
    }
    Result<bool> code_gone(const std::filesystem::path& folder, const space::Session& session) override {
        if (!code_gone_ids) return DaemonLink::code_gone(folder, session);
        return code_gone_ids->contains(session.id);
    }
    Result<json> hosting_view(const store::Store& rows, std::uint64_t now_s) override {
        if (!hosting) return DaemonLink::hosting_view(rows, now_s);
        return *hosting;
    }
    Result<json> published_links(std::string_view address, const space::Space& record,
                                 const space::Published& published, const std::optional<space::RecordKey>& key,
                                 const std::vector<space::SessionRow>& sessions) override {
        if (!links_view) return DaemonLink::published_links(address, record, published, key, sessions);
        return *links_view;
    }
    Result<std::vector<std::string>> waits_for_owner(std::string_view address) override {
        if (!waits) return DaemonLink::waits_for_owner(address);
        return *waits;
    }
    Result<bool> requests_on(std::string_view address) override {
        if (!requests) return DaemonLink::requests_on(address);
        return *requests;
    }
    Result<json> asks(std::string_view address) override {
        if (!asking) return DaemonLink::asks(address);
        return *asking;
    }
    Result<void> run_folder(std::string_view address, std::string_view path, bool frame, bool yes) override {
        if (!on_run) return DaemonLink::run_folder(address, path, frame, yes);
        return on_run(path, frame, yes);
    }
};

}  // namespace tarnwick::door::testing
