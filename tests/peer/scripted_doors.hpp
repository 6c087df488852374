#pragma once
// A daemon with an own space, "plans", and scripted doors on loopback that
// serve it and note what they hear, for the tests of what the daemon sends
// to the doors of other devices over our transport. The doors sign every
// session in (the token "t<door>") and answer every other request with one
// status, no body.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/runtime.hpp"
#include "daemon/spaces_fixture.hpp"
#include "door/cert.hpp"
#include "model/row_values.hpp"
#include "peer_test_util.hpp"
#include "store/shelf.hpp"
#include "store/store.hpp"

namespace tarnwick::peer::test {

// The lines the doors heard beyond their sign-ins, in order:
// "<door> <line>", or with `bodies` "<door> <line>|<body>". The doors'
// threads add; the test's thread waits.
struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    bool bodies = false;

    ScriptedDoor::Script script(const std::string& name, int status) {
        return [this, name, status](const std::string&, const std::string& request) -> ScriptedDoor::Answer {
            if (request.starts_with("HELLO o:")) return {reply(200, "{}")};
            if (request.starts_with("HELLO ")) return {reply(200, R"({"token":"t)" + name + R"("})")};
            std::string line = name + " " + request.substr(0, request.find('\n'));
            if (bodies) line += "|" + request.substr(request.find('\n') + 1);
            {
                std::lock_guard lock(mutex);
                lines.push_back(std::move(line));
            }
            changed.notify_all();
            return {reply(status, "")};
        };
    }
    // Waits (30 s at the most) until `count` lines were heard; all of them.
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return lines.size() >= count; });
        return lines;
    }
};

class ScriptedDoorsTest : public tarnwick::testing::SpacesTest {
protected:
    void SetUp() override {
        d = make();
        ASSERT_TRUE(d);
        space = own("plans", 3);
    }
    void TearDown() override { runtime.stop(); }

    // A door serving the space that plays `heard`'s script as `name`; the
    // first one opened under the test certificate, every later one under
    // a certificate of its own.
    std::unique_ptr<ScriptedDoor> open_door(const std::string& name, int status = 204) {
        const std::vector<std::string> serves{space};
        std::unique_ptr<ScriptedDoor> door;
        if (!opened_++) {
            door = std::make_unique<ScriptedDoor>(peer.runner->io, "127.0.0.1", serves);
        } else {
            const auto& cert = certs_.emplace_back(*door::KeptCert::mint({"localhost", "127.0.0.1"}));
            door = std::make_unique<ScriptedDoor>(peer.runner->io, "127.0.0.1", serves, cert.identity()->first,
                                                  cert.identity()->second);
        }
        door->script(heard.script(name, status));
        return door;
    }

    // A row of the space, written straight into its log by `writer`
    // (by default the person).
    void put_row(const std::string& key, const std::string& value, const std::string& writer = {}) {
        const auto paths = door::shelf_paths(folder_of("plans"), door::Shelf{door::Shelf::Rows{}});
        ASSERT_TRUE(paths);
        auto rows = store::Store::open_with(paths->log, paths->meta, "test", store::Compaction::never, clock);
        ASSERT_TRUE(rows) << rows.error().text();
        ASSERT_TRUE(rows->put(writer.empty() ? "owner:" + d->user_did() : writer, key, value));
    }
    // The door row of the device `id` ("<person>#<device>"), leading to
    // `door` by its way on loopback (an executor's loopback address leads
    // nowhere).
    void door_row(const std::string& id, const ScriptedDoor& door, const std::string& writer = {}) {
        put_row("door/" + id,
                space::DoorRow{door.way("127.0.0.1", space), std::nullopt, 1'700'000'000, std::nullopt, std::nullopt}
                    .to_text(),
                writer);
    }
    // Runs `work` on the daemon's runtime, as the daemon's own steps run,
    // and waits for it; its one blocking thread runs them in the order
    // handed over.
    template <class Work>
    void on_runtime(Work work) {
        std::promise<void> handed;
        runtime.blocking([&] {
            work();
            handed.set_value();
        });
        handed.get_future().wait();
    }

    PeerRun peer;  // outlives the doors on its runtime
    daemon::Runtime runtime{1, 1};
    std::string space;
    Heard heard;

private:
    std::deque<door::KeptCert> certs_;
    int opened_ = 0;
};

}  // namespace tarnwick::peer::test
