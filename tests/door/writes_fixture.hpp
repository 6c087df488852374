#pragma once
// A served space for the write verbs: an owner, an admin, an editor, a
// viewer and a signed-in stranger, each with a key of their own, the
// editor's device under a delegation, both clocks held still, and lines
// signed the way a member's device signs them.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "door/dispatch.hpp"
#include "fake_daemon.hpp"
#include "fault_env.hpp"
#include "rows/row_auth.hpp"
#include "store/shelf.hpp"
#include "substrate/delegation.hpp"
#include "temp_folder.hpp"

namespace tarnwick::door::testing {

inline constexpr std::string_view k_space = "spaceaddress";

struct Person {
    hail::SigningKey key = hail::SigningKey::generate();
    std::string did = "did:dht:" + key.address();
    std::string address() const { return key.address(); }
};

using Said = std::pair<std::uint16_t, std::string>;

struct WritesFixture : ::testing::Test {
    tarnwick::testing::TempFolder temp;
    tarnwick::testing::ListingEnv listing;
    tarnwick::testing::TickEnv env{1'700'000'000'000, listing};
    std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
    Person owner, admin, editor, viewer, stranger;
    hail::SigningKey device = hail::SigningKey::generate();  // one of the editor's devices
    std::shared_ptr<LiveSpace> live;
    std::map<std::string, std::string> token;  // "owner", "admin", "editor", "viewer", "stranger", "device"
    int raised = 0;

    std::uint64_t now() { return env.now_ms(); }
    std::string device_did() const { return "did:dht:" + device.address(); }
    std::string delegation_of(const hail::SigningKey& by, std::uint64_t issued_s) const {
        return hail::person::delegate_as(by, device.address(), hail::person::k_scope_device, issued_s)->to_base64url();
    }

    // A fresh space with this record; the roster as above, tier open.
    void raise(space::Space record = {}) {
        live.reset();
        const auto folder = temp.path() / ("s" + std::to_string(++raised));
        std::filesystem::create_directories(folder / "_meta");
        auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "door", env);
        ASSERT_TRUE(rows);
        auto access = std::make_unique<Access>(
            space::Tier::open,
            roles::MemberList{{roles::Member{admin.did, roles::Role::admin, "Ada"},
                               roles::Member{editor.did, roles::Role::collaborator, "Ed"},
                               roles::Member{viewer.did, roles::Role::viewer, ""},
                               roles::Member{owner.did, roles::Role::owner, "Olive"}}},
            std::nullopt, nullptr, env);
        live = std::make_shared<LiveSpace>(std::string(k_space), "door", owner.did, folder, std::move(record),
                                           std::make_shared<RowStore>(std::move(*rows)), std::move(access), daemon,
                                           std::nullopt);
        live->access->owners.set({owner.did});
        // The roster as the space's own rows give it, for the merges that read them.
        {
            auto held = live->rows->lock();
            for (auto [who, role] : {std::pair{&admin, "admin"}, {&editor, "collaborator"}, {&viewer, "viewer"}})
                ASSERT_TRUE(held->put("owner:" + owner.did, "member/" + who->did, std::string(R"({"role":")") + role + "\"}"));
        }
        daemon->spaces[std::string(k_space)] = live;
        token.clear();
        for (auto [name, who] : {std::pair{"owner", &owner}, {"admin", &admin}, {"editor", &editor},
                                 {"viewer", &viewer}, {"stranger", &stranger}})
            token[name] = live->access->new_device_session(who->did, who->did, std::nullopt);
        token["device"] =
            live->access->new_device_session(editor.did, device_did(), delegation_of(editor.key, now() / 1000));
    }
    void SetUp() override { raise(); }

    // " at:<at> sig:<sig>" over the op the door builds for the author.
    std::string signed_words(const hail::SigningKey& by, const std::string& author, std::string_view key,
                             std::optional<std::string_view> value, std::uint64_t at) const {
        store::Op op;
        op.writer = "member:" + author;
        op.key = std::string(key);
        if (value) op.value = std::string(*value);
        op.hlc = at;
        return " at:" + std::to_string(at) + " sig:" + roles::sign_row(by, k_space, op);
    }
    std::string signed_words(const Person& who, std::string_view key, std::optional<std::string_view> value) {
        return signed_words(who.key, who.did, key, value, now());
    }

    Said ask(const std::string& line, std::string_view body = {}) {
        Reply reply = dispatch(*live, line, body,
                               Ctx::wire(true, std::nullopt, std::nullopt, nullptr, false, false, VisitOf::none()));
        const auto* b = std::get_if<Reply::Bytes>(&reply.form);
        if (!b) return {0, "not a bytes reply"};
        return {b->status, b->body};
    }
    // "<verb> <key>" signed by `who` (or not), in `who`'s session.
    Said put(const Person& who, const std::string& name, std::string_view key, std::string_view value,
             bool sign = true) {
        std::string line = "KV.PUT " + wire_key(key) + (sign ? signed_words(who, key, value) : "");
        return ask(line + " s:" + token[name], value);
    }
    Said del(const Person& who, const std::string& name, std::string_view key, bool sign = true) {
        std::string line = "KV.DEL " + wire_key(key) + (sign ? signed_words(who, key, std::nullopt) : "");
        return ask(line + " s:" + token[name]);
    }

    std::optional<store::Op> row(std::string_view key) {
        auto held = live->rows->lock();
        auto op = held->winner(key);
        return op ? std::optional<store::Op>(store::Op(*op)) : std::nullopt;
    }
    static json body_json(const Said& said) { return json::parse(said.second, nullptr, false); }
};

}  // namespace tarnwick::door::testing
