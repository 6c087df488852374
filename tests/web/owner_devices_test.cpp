// The device routes that answer their own refusals: removing a device and
// dismissing a removal row answer plain text with the sentence, not the
// owner API's error mapping; the status and the removal list answer 200.

#include <gtest/gtest.h>

#include <string>

#include "daemon/devices/devices.hpp"
#include "daemon/spaces_fixture.hpp"
#include "web/owner_devices.hpp"
#include "web_fixture.hpp"

namespace tarnwick::web::owner_devices_test {
namespace {

using testing::as;

// Sends device requests through the full router and checks the status, body and content type that
// come out, so a refusal reworded or retyped on its way would show. `ask` serves on the calling
// thread and collects the answer from the callback; `type_of` reads its content type. One test
// runs a table of refused removals, the other reads the status and the removal list and then
// dismisses a row.
class OwnerDevices : public testing::SpacesTest {
protected:
    void SetUp() override {
        SpacesTest::SetUp();
        ASSERT_TRUE(d);
        site = full_router(d, timers.after());
    }
    Response ask(std::string method, const std::string& path) {
        Request r;
        r.method = std::move(method);
        r.target = path;
        r.peer = "127.0.0.1";
        r.principal = as(daemon::Grant::local);
        std::optional<Response> answer;
        site->serve(std::move(r), [&answer](Response got) { answer = std::move(got); });
        // The answer must have arrived by the time `serve` returns; nothing here waits for a later
        // one. Without an answer the failure is recorded and status 0 returned, so callers can go
        // on comparing without reading an empty optional.
        EXPECT_TRUE(answer) << "no answer to " << path;
        return answer ? std::move(*answer) : Response{0, {}, {}};
    }
    static std::string type_of(const Response& answer) {
        // Accepts the two spellings of the name listed here and returns the first match, or an
        // empty string if neither is present.
        for (const auto& [name, value] : answer.headers)
            if (name == "Content-Type" || name == "content-type") return value;
        return {};
    }

    testing::HandTimers timers;
    std::shared_ptr<Site> site;
};

TEST_F(OwnerDevices, RefusalsArePlainTextWithTheirOwnStatus) {
    // This device's own id and an id that no device has are both refused with 409, so only the
    // body tells the two cases apart.
    const std::string own_id = daemon::this_device(*d).id;
    struct Case {
        std::string method, path;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"DELETE", "/owner/api/devices/" + own_id, 409, std::string(daemon::k_removing_own)},
        {"DELETE", "/owner/api/devices/nobody01", 409, "no device nobody01"},
    };
    for (const Case& c : cases) {
        const Response answer = ask(c.method, c.path);
        EXPECT_EQ(answer.status, c.status) << c.path;
        EXPECT_EQ(answer.body, c.body) << c.path;
        EXPECT_EQ(type_of(answer), k_plain) << c.path;
    }
}

TEST_F(OwnerDevices, StatusAndRemovalsAnswerTheirObjects) {
    const Response status = ask("GET", "/owner/api/devices/status");
    ASSERT_EQ(status.status, 200) << status.body;
    const json all = json::parse(status.body);
    // Asserted before the lookup below, because indexing a const JSON object by a key it lacks is
    // undefined.
    ASSERT_TRUE(all.contains(daemon::this_device(*d).id)) << status.body;
    EXPECT_EQ(all[daemon::this_device(*d).id]["blocks"], true);

    const Response listed = ask("GET", "/owner/api/removed");
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.body, "[]");
    const Response forgotten = ask("DELETE", "/owner/api/removed/abc");
    // Either outcome is right, depending on whether the fixture's daemon has a home. With one,
    // dismissing "abc" answers 204 although the list was just seen to be empty; without one, it is
    // refused with 400.
    if (daemon::home_address(*d)) EXPECT_EQ(forgotten.status, 204) << forgotten.body;
    else {
        EXPECT_EQ(forgotten.status, 400);
        EXPECT_EQ(forgotten.body, "no home");
    }
}

}  // namespace
}  // namespace tarnwick::web::owner_devices_test
