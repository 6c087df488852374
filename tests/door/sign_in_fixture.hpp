#pragma once
// A served space for the sign-in and person tests: a row store in a
// temporary folder, a clock that stands still, the fake daemon, a keeper
// with a real key, and helpers that make proofs and delegations.

#include <gtest/gtest.h>

#include "door/dispatch.hpp"
#include "fake_daemon.hpp"
#include "fault_env.hpp"
#include "substrate/proof.hpp"
#include "temp_folder.hpp"

namespace tarnwick::door::testing {

inline constexpr std::string_view k_door_hash = "doorhash";

struct SignInFixture : ::testing::Test {
    tarnwick::testing::TempFolder temp;
    tarnwick::testing::TickEnv env{1'700'000'000'000};
    std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
    hail::SigningKey keeper = hail::SigningKey::generate();
    hail::SigningKey device = hail::SigningKey::generate();
    hail::SigningKey visitor = hail::SigningKey::generate();
    std::unique_ptr<LiveSpace> live;
    int raised = 0;

    std::string keeper_did() const { return "did:dht:" + keeper.address(); }
    std::string visitor_did() const { return "did:dht:" + visitor.address(); }
    std::string device_did() const { return "did:dht:" + device.address(); }
    std::uint64_t now_secs() { return env.now_ms() / 1000; }
    std::string nonce(std::int64_t age_ms = 0) {
        return std::to_string(static_cast<std::int64_t>(env.now_ms()) - age_ms) + "-n" + std::to_string(++nonces);
    }

    void SetUp() override {
        daemon->user = keeper_did();
        daemon->owners = {keeper_did()};
        raise(space::Space{});
    }

    // A fresh live space with this record: the keeper owns it, a visitor
    // holds no role.
    void raise(space::Space record, space::Tier tier = space::Tier::open) {
        const auto folder = temp.path() / ("s" + std::to_string(++raised));
        std::filesystem::create_directories(folder / "_meta");
        auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "door");
        ASSERT_TRUE(rows);
        auto access = std::make_unique<Access>(
            tier, roles::MemberList{{roles::Member{keeper_did(), roles::Role::owner, "Keeper"}}}, std::nullopt,
            nullptr, env);
        live = std::make_unique<LiveSpace>("space", "doorkey", keeper_did(), folder, std::move(record),
                                           std::make_shared<RowStore>(std::move(*rows)), std::move(access), daemon,
                                           std::nullopt);
        live->access->owners.set({keeper_did()});
    }

    Ctx ctx() const {
        return Ctx::wire(true, std::nullopt, std::nullopt, std::make_shared<const std::string>(k_door_hash), false,
                         false, VisitOf::none());
    }
    std::string audience(std::string_view door = k_door_hash) const {
        return hail::person::door_audience("space", door);
    }
    // "HELLO <did> <nonce> <proof>[ <delegation>]" signed by `key`.
    std::string hello(const hail::SigningKey& key, const std::string& did, const std::string& nonce_text,
                      const std::optional<std::string>& delegation = std::nullopt) {
        std::string line = "HELLO " + did + " " + nonce_text + " " + hail::person::prove(key, audience(), nonce_text);
        if (delegation) line += " " + *delegation;
        return line;
    }
    // A "device" (or "mine") delegation from the keeper to the device,
    // issued `age` seconds ago.
    hail::SignedDelegation delegation(std::uint64_t age = 0, std::string_view scope = hail::person::k_scope_device) {
        auto made = hail::person::delegate_as(keeper, device.address(), scope, now_secs() - age);
        EXPECT_TRUE(made);
        return *made;
    }

    Reply ask(const std::string& line, const Ctx& context) { return dispatch(*live, line, {}, context); }
    Reply ask(const std::string& line) { return ask(line, ctx()); }
    static const Reply::Bytes& bytes(const Reply& reply) { return std::get<Reply::Bytes>(reply.form); }
    static json body_json(const Reply& reply) { return json::parse(bytes(reply).body); }

private:
    int nonces = 0;
};

}  // namespace tarnwick::door::testing
