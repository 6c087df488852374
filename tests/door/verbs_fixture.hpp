#pragma once
// A served space for the verb tests: an owner (the keeper), a collaborator
// and a viewer, each signed in with a key of their own, both clocks held
// still, and a fake daemon that the test may drop.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "door/dispatch.hpp"
#include "fake_daemon.hpp"
#include "fault_env.hpp"
#include "substrate/keys.hpp"
#include "temp_folder.hpp"

namespace tarnwick::door::testing {

using Answer = std::pair<std::uint16_t, std::string>;

struct Signer {
    hail::SigningKey key = hail::SigningKey::generate();
    std::string did = "did:dht:" + key.address();
};

struct VerbsFixture : ::testing::Test {
    tarnwick::testing::TempFolder temp;
    tarnwick::testing::TickEnv env;
    std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
    std::unique_ptr<LiveSpace> live;
    Signer ed, vi;
    std::string owner, editor, viewer;

    // Builds the space; `record` decides whether it is the home or a copy.
    void raise(space::Space record = {}) {
        live.reset();  // a log is open once per process
        auto rows = store::Store::open(temp.path() / "_meta" / "space.jsonl", "door");
        ASSERT_TRUE(rows);
        auto access = std::make_unique<Access>(
            space::Tier::open,
            roles::MemberList{{roles::Member{"did:dht:person", roles::Role::owner, ""},
                               roles::Member{ed.did, roles::Role::collaborator, ""},
                               roles::Member{vi.did, roles::Role::viewer, ""}}},
            std::nullopt, nullptr, env);
        live = std::make_unique<LiveSpace>("space", "door", "did:dht:person", temp.path(), std::move(record),
                                           std::make_shared<RowStore>(std::move(*rows)), std::move(access), daemon,
                                           std::nullopt);
        live->access->owners.set({"did:dht:person"});
        owner = live->access->new_device_session("did:dht:person", "did:dht:person", std::nullopt);
        editor = live->access->new_device_session(ed.did, ed.did, std::nullopt);
        viewer = live->access->new_device_session(vi.did, vi.did, std::nullopt);
    }
    void SetUp() override { raise(); }

    Reply ask(const std::string& line, std::string_view body = {}) {
        return dispatch(*live, line, body,
                        Ctx::wire(true, std::nullopt, std::nullopt, nullptr, false, false, VisitOf::none()));
    }
    // A file reply reads as 200 and the file's bytes, as it goes out.
    Answer bytes(const std::string& line, std::string_view body = {}) {
        Reply reply = ask(line, body);
        if (const auto* f = std::get_if<Reply::File>(&reply.form)) return {200, tarnwick::testing::slurp(f->path)};
        const auto* b = std::get_if<Reply::Bytes>(&reply.form);
        if (!b) return {0, "not a bytes reply"};
        return {b->status, b->body};
    }
};

}  // namespace tarnwick::door::testing
