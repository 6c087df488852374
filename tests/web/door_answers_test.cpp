// The two questions a page at this daemon asks about the door: which door
// is this computer's own (`/door`), and how a space served here is reached
// (`/held/<address>`), before and after the door is up.

#include <gtest/gtest.h>

#include "daemon/devices/identity.hpp"
#include "daemon/door_here.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces_fixture.hpp"
#include "substrate/executor.hpp"
#include "substrate/keys.hpp"
#include "util/encoding.hpp"
#include "web_fixture.hpp"

namespace tarnwick::testing::door_answers_test {
namespace {

class DoorAnswers : public SpacesTest {
protected:
    void SetUp() override {
        SpacesTest::SetUp();
        ASSERT_TRUE(d);
        site = web::full_router(d, timers.after());
    }
    void TearDown() override { daemon::withdraw_door(*d); }

    web::Response get(const std::string& target) {
        web::Request r;
        r.method = "GET";
        r.target = target;
        r.peer = "127.0.0.1";
        std::optional<web::Response> answer;
        site->serve(std::move(r), [&answer](web::Response given) { answer = std::move(given); });
        EXPECT_TRUE(answer) << target << ": no answer";
        return answer ? std::move(*answer) : web::Response{0, {}, {}};
    }
    static std::string type_of(const web::Response& r) {
        return std::string(web::header(r.headers, "content-type").value_or(""));
    }

    ScopedEnv door_port_env{"TARNWICK1_DOOR_PORT", nullptr};
    daemon::Runtime runtime{2, 2};
    HandTimers timers;
    std::shared_ptr<web::Site> site;
};

TEST_F(DoorAnswers, NoServedSpaceOrNoDoorIsNoDoorYet) {
    const web::Response none = get("/door");
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, "no door yet");
    const web::Response unknown = get("/held/" + hail::SigningKey::generate().address());
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "not served here");

    // A space is served, but no door runs yet.
    raise(own("Notes", 1));
    const web::Response early = get("/door");
    EXPECT_EQ(early.status, 404);
    EXPECT_EQ(early.body, "no door yet");
}

TEST_F(DoorAnswers, HeldSaysHowEachKindOfSpaceIsReached) {
    struct Case {
        const char* kind;
        std::string address;
        const char* flags;  // "recordless" and "replica"
    };
    const std::string theirs = hail::SigningKey::generate().address();
    copy("Garden", theirs);
    const std::vector<Case> cases = {
        {"own", own("Notes", 1), R"("recordless":false,"replica":false)"},
        {"trial", own("Trial", 2, [](space::Space& r) { r.trial = true; }), R"("recordless":true,"replica":false)"},
        {"chat", own("Chat", 3, [](space::Space& r) { r.chat = "did:dht:someone"; }),
         R"("recordless":true,"replica":false)"},
        {"copy", theirs, R"("recordless":true,"replica":true)"},
    };
    for (const auto& c : cases) raise(c.address);

    // Before the door is up the executor is null; the flags are there.
    for (const auto& c : cases) {
        const web::Response held = get("/held/" + c.address);
        EXPECT_EQ(held.status, 200) << c.kind;
        EXPECT_EQ(type_of(held), "application/json") << c.kind;
        EXPECT_EQ(held.body, std::string(R"({"executor":null,)") + c.flags + "}") << c.kind;
    }

    const auto port = daemon::bring_door_up(*d, runtime);
    ASSERT_TRUE(port) << port.error().message;
    const std::string at = ":" + std::to_string(*port);
    const web::Response own_door = get("/door");
    ASSERT_EQ(own_door.status, 200) << own_door.body;
    EXPECT_EQ(type_of(own_door), "application/json");
    const json answer = json::parse(own_door.body, nullptr, false);
    ASSERT_TRUE(answer.is_object() && answer.size() == 1) << own_door.body;
    const auto door = hail::Executor::from_json(answer["executor"]);
    ASSERT_TRUE(door) << own_door.body;
    EXPECT_EQ(door->device_pk, daemon::device_did(*d));
    // The loopback way comes first: a page dials 127.0.0.1 only as this.
    ASSERT_FALSE(door->direct_addrs.empty());
    EXPECT_EQ(door->direct_addrs.front(), "127.0.0.1" + at);
    EXPECT_EQ(door->cert_hash, base64url_encode(d->door_here().cert_hash->read()));
    EXPECT_EQ(door->priority, 1);

    // Every served space names that same door.
    for (const auto& c : cases) {
        const web::Response held = get("/held/" + c.address);
        EXPECT_EQ(held.status, 200) << c.kind;
        EXPECT_EQ(held.body, R"({"executor":)" + to_compact(door->to_json()) + "," + c.flags + "}") << c.kind;
    }
    // An address differing in letter case is another address.
    std::string upper = theirs;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(get("/held/" + upper).status, 404);
}

}  // namespace
}  // namespace tarnwick::testing::door_answers_test
