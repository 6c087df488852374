// A push passed on over our transport: the daemon's space has door rows of
// two other devices of the person, each a scripted door; the push reaches
// both as PUSH.FWD after a sign-in, its op as the body; their 204s keep the
// same op key from them for 15 s on the daemon's clock.

#include <condition_variable>
#include <future>
#include <thread>

#include "daemon/runtime.hpp"
#include "daemon/spaces_fixture.hpp"
#include "door/cert.hpp"
#include "model/row_values.hpp"
#include "op_builder.hpp"
#include "peer_test_util.hpp"
#include "store/shelf.hpp"
#include "util/encoding.hpp"

namespace tarnwick::peer {
namespace {

using namespace test;
using namespace std::chrono_literals;

// What the scripted doors were asked, beyond their sign-ins.
struct Heard {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;  // "<door> <line>|<body>"

    ScriptedDoor::Script script(const std::string& name, int status) {
        return [this, name, status](const std::string&, const std::string& request) -> ScriptedDoor::Answer {
            if (request.starts_with("HELLO o:")) return {reply(200, "{}")};
            if (request.starts_with("HELLO ")) return {reply(200, R"({"token":"t)" + name + R"("})")};
            const std::string line = request.substr(0, request.find('\n'));
            {
                std::lock_guard lock(mutex);
                lines.push_back(name + " " + line + "|" + request.substr(request.find('\n') + 1));
            }
            changed.notify_all();
            return {reply(status, "")};
        };
    }
    // Waits until `count` lines were heard; all of them.
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 30s, [&] { return lines.size() >= count; });
        return lines;
    }
};

class Forward : public tarnwick::testing::SpacesTest {
protected:
    void SetUp() override {
        d = make();
        ASSERT_TRUE(d);
        space = own("plans", 3);
        one = std::make_unique<ScriptedDoor>(peer.runner->io, "127.0.0.1", std::vector<std::string>{space});
        two = std::make_unique<ScriptedDoor>(peer.runner->io, "127.0.0.1", std::vector<std::string>{space},
                                             cert.identity()->first, cert.identity()->second);
        one->script(heard.script("one", 204));
        two->script(heard.script("two", 204));
    }
    void TearDown() override { runtime.stop(); }

    // A door row of another device of this person that leads to `door`.
    void door_row(const std::string& device, const ScriptedDoor& door) {
        // A door on loopback: by its way, as an executor's loopback address
        // leads nowhere.
        const std::string way = door.way("127.0.0.1", space);
        const auto paths = door::shelf_paths(folder_of("plans"), door::Shelf{door::Shelf::Rows{}});
        ASSERT_TRUE(paths);
        auto rows = store::Store::open_with(paths->log, paths->meta, "test", store::Compaction::never, clock);
        ASSERT_TRUE(rows) << rows.error().text();
        const std::string value = space::DoorRow{way, std::nullopt, 1'700'000'000, std::nullopt, std::nullopt}.to_text();
        ASSERT_TRUE(rows->put("member:did:dht:x", "door/" + d->user_did() + "#" + device, value));
    }
    // Forwards on the daemon's runtime; its one blocking thread runs the
    // forwards in the order they were handed over.
    void forward(const store::Op& op) {
        std::promise<void> handed;
        runtime.blocking([&] {
            daemon::forward_push(*d, space, op);
            handed.set_value();
        });
        handed.get_future().wait();
    }
    static std::size_t count(const std::vector<std::string>& lines, const std::string& part) {
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
    }

    PeerRun peer;  // outlives the doors on its runtime
    daemon::Runtime runtime{1, 1};
    const door::KeptCert cert = *door::KeptCert::mint({"localhost", "127.0.0.1"});
    std::string space;
    std::unique_ptr<ScriptedDoor> one;
    std::unique_ptr<ScriptedDoor> two;
    Heard heard;
    store::Op op = tarnwick::testing::op("~push/t/notes").writer("did:dht:ann").value("{\"typing\":true}");
};

TEST_F(Forward, BothOtherDoorsHearThePushOnce) {
    const std::string a = hail::SigningKey::generate().address(), b = hail::SigningKey::generate().address();
    door_row(a, *one);
    door_row(b, *two);
    forward(op);
    auto lines = heard.wait_for(2);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"one PUSH.FWD s:tone|" + op.to_json_text(),
                                               "two PUSH.FWD s:ttwo|" + op.to_json_text()}));

    // Once both 204s are kept, the same op key goes to neither for 15 s.
    for (const auto& device : {a, b}) {
        const std::string mark = daemon::forward_mark(space, d->user_did() + "#" + device, op.key);
        for (int i = 0; i < 3000 && !d->caches().forwarded_pushes.contains(mark); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(d->caches().forwarded_pushes.contains(mark)) << mark;
    }
    clock.advance(5s);
    forward(op);
    const store::Op other = tarnwick::testing::op("~push/t/other").writer("did:dht:ann");
    forward(other);
    lines = heard.wait_for(4);
    EXPECT_EQ(count(lines, "~push/t/notes"), 2u);
    EXPECT_EQ(count(lines, "~push/t/other"), 2u);
    clock.advance(15s);
    forward(op);
    EXPECT_EQ(count(heard.wait_for(6), "~push/t/notes"), 4u);
}

}  // namespace
}  // namespace tarnwick::peer
