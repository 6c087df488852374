/*
 * Stands in for the link between the door and its daemon, with fixed answers and no home or keeper
 * behind them. Lookups come back empty, notices are dropped, and a request for a frame store gets
 * an error. The only state declared here is the visitor registry.
 */
#pragma once
// A daemon that the door and the services on it ask nothing of in a run,
// for benchmarks that serve a space without a daemon around it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "door/live_space.hpp"
#include "door/visitors.hpp"
#include "util/json.hpp"

namespace tarnwick::bench {

// Everything it is asked answers nothing, or refuses.
struct NoDaemon : door::DaemonLink {
    // Made once per NoDaemon, with default hooks. visitors() hands out copies of this pointer, so
    // its callers share one registry, which can outlive this object.
    std::shared_ptr<door::Visitors> registry = std::make_shared<door::Visitors>(door::VisitorsHooks{});
    std::optional<std::string> card_name(std::string_view, std::string_view) override { return std::nullopt; }
    std::string display_name() override { return "bench"; }
    bool on_demand(std::string_view) override { return false; }
    std::string user_did() override { return "did:dht:bench"; }
    std::vector<std::string> owner_dids() override { return {"did:dht:bench"}; }
    std::optional<std::string> home_address() override { return std::nullopt; }
    bool large_away(std::string_view, std::string_view) override { return false; }
    void touched(std::string_view, bool, bool) override {}
    std::shared_ptr<door::Visitors> visitors() override { return registry; }
    // An empty Result<void> is success: the caller goes on as if the table were logged, though
    // nothing is written.
    Result<void> log_table(std::string_view, const std::filesystem::path&, std::string_view) override { return {}; }
    Result<std::shared_ptr<door::Exclusive<store::Store>>> frame_store_at(const std::filesystem::path&, bool) override {
        return fail(ErrorKind::unavailable, "frame stores in the bench");
    }
    std::shared_ptr<const door::LiveSpace> live_space(std::string_view) override { return nullptr; }
    std::vector<std::string> near_addresses() override { return {}; }
    std::vector<std::string> own_addresses() override { return {}; }
    void door_watched(std::string_view, std::string_view, std::string_view) override {}
    void tell_pages(std::string_view, std::string_view) override {}
    std::optional<ordered_json> public_pointer(std::string_view) override { return std::nullopt; }
    // An empty object, since a default-made ordered_json would be null.
    ordered_json public_pointers() override { return ordered_json::object(); }
};

}  // namespace tarnwick::bench
