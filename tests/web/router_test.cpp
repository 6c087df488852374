// The router: every route of both tables with its methods and limit, the
// precedence of literal over parameter over rest, 404/405/413 at the
// limits, and HEAD on GET routes.

#include <gtest/gtest.h>

#include <set>

#include "web/route_tables.hpp"
#include "web/router.hpp"
#include "web_fixture.hpp"

namespace tarnwick::web::router_test {
namespace {

using testing::ScopedEnv;

// Pins the site's route tables and the way a path picks its route. Most tests ask find, which runs
// no handler and answers in two parts: a null route means 404, and a route with a null handler
// means the path is known but the method is not, a 405. The remaining ones serve whole requests,
// to show in what order size, method, principal and handler come into play.
class RouterTest : public testing::WebTest {};

// paths counts patterns and routes counts the methods on them, so a pattern with PUT and DELETE
// adds one to the first and two to the second.
struct Counts {
    std::size_t paths = 0;
    std::size_t routes = 0;
};

// With `inside` true this counts the patterns that begin with the prefix, with false all the
// others, so two calls with one prefix split the table without overlap.
Counts count(const Router& router, std::string_view prefix, bool inside) {
    Counts out;
    for (const auto& route : router.routes()) {
        if (std::string_view(route.pattern).starts_with(prefix) != inside) continue;
        ++out.paths;
        out.routes += route.methods.size();
    }
    return out;
}

TEST_F(RouterTest, EveryRouteOfBothTablesIsRegistered) {
    const Counts api = count(site->routes(), "/owner/api/", true);
    EXPECT_EQ(api.paths, 157u);
    EXPECT_EQ(api.routes, 192u);
    // This prefix also covers every /owner/api/ pattern, hence the subtraction on the next line.
    const Counts pages = count(site->routes(), "/owner/", true);
    EXPECT_EQ(pages.paths - api.paths, 4u) << "the four owner pages";
    const Counts public_half = count(site->routes(), "/owner/", false);
    EXPECT_EQ(public_half.paths, 56u) << "without the report log";
    EXPECT_EQ(public_half.routes, 57u);
    // With no log named, the route is not registered at all, so the answer is a 404 and not a
    // refusal.
    EXPECT_EQ(answer_of(serve(request("POST", "/report", "x"))).status, 404);

    // The variable counts when a router is built. The fixture's site was built without it, so a
    // second router is made to see the one extra path and route.
    ScopedEnv log{"TARNWICK1_REPORT_LOG", (temp() / "report.log").c_str()};
    const auto with_report = full_router(d, timers.after());
    const Counts more = count(with_report->routes(), "/owner/", false);
    EXPECT_EQ(more.paths, 57u);
    EXPECT_EQ(more.routes, 58u);
}

TEST_F(RouterTest, EachHandlerNameIsRegisteredOnce) {
    // A multiset keeps repeats, so a name registered twice shows a count of 2. The names skipped
    // below are exempt, such as owner_follow, which serves both PUT and DELETE of one path.
    std::multiset<std::string> names;
    for (const auto& route : site->routes().routes())
        for (const auto& name : route.handler_names)
            if (name != "client_file" && name != "owner_follow" && name != "owner_publish_root" &&
                name != "owner_publish_path" && name != "owner_publish_frame")
                names.insert(name);
    for (const auto& name : names) EXPECT_EQ(names.count(name), 1u) << name;
}

struct Pick {
    const char* method;
    const char* path;
    const char* handler;  // empty: 405; "404": no route
};

TEST_F(RouterTest, LiteralBeatsParameterBeatsRestAndTheWinnerAloneDecidesTheMethod) {
    // The path alone chooses the route, and the method is looked up only there. POST to sync finds
    // the literal sync route, which has no POST, and ends as a 405; it does not fall back to
    // owner_space_action, which takes POST for rotate. In the same way GET on backups/take is a
    // 405 while backups/7 reaches owner_backup. Unknown GET paths under /owner/ land on
    // room_asset, but /owner without the slash is a 404.
    const Pick cases[] = {
        {"POST", "/owner/api/spaces/abc/online", "owner_online"},
        {"POST", "/owner/api/spaces/abc/rotate", "owner_space_action"},
        {"POST", "/owner/api/spaces/abc/sync", ""},
        {"GET", "/owner/api/spaces/abc/sync", "owner_space_sync"},
        {"GET", "/owner/api/frames/install", ""},
        {"GET", "/owner/api/backups/take", ""},
        {"GET", "/owner/api/backups/7", "owner_backup"},
        {"PUT", "/owner/api/spaces/a/files/x/y/z.txt", "owner_put_file"},
        {"GET", "/owner/api/spaces/a/files/x/y/z.txt", "owner_read_file"},
        {"POST", "/owner/api/spaces/abc/move", "owner_move"},
        // Longer than every pattern: only a rest route can take it.
        {"PUT", "/owner/api/spaces/a/files/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16", "owner_put_file"},
        {"GET", "/owner/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20", "room_asset"},
        {"GET", "/nothing/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20", "404"},
        {"GET", "/owner/api/spaces/a/level", "owner_level_root"},
        {"GET", "/owner/api/spaces/a/level/x/y", "owner_level"},
        {"GET", "/owner/", "room_page"},
        {"GET", "/owner/app.js", "room_asset"},
        {"GET", "/owner/enter", "enter_page"},
        {"GET", "/owner", "404"},
        {"GET", "/v", "404"},
        {"GET", "/nothing", "404"},
        {"GET", "/r/", "404"},
        {"GET", "/code/x/", "404"},
        {"POST", "/t/abc", "envelope"},
        {"OPTIONS", "/t/abc", "envelope_preflight"},
        {"GET", "/t/abc", ""},
        {"HEAD", "/healthz", "healthz"},
        {"HEAD", "/owner/api/me", "owner_me"},
        {"PUT", "/owner/api/following/did:x", "owner_follow"},
        {"DELETE", "/owner/api/following/did:x", "owner_follow"},
    };
    for (const auto& pick : cases) {
        const Found found = site->find(pick.method, pick.path);
        const std::string want = pick.handler;
        if (want == "404") {
            EXPECT_EQ(found.route, nullptr) << pick.path;
            continue;
        }
        ASSERT_NE(found.route, nullptr) << pick.path;
        // The route must exist and the handler must not: this is what tells a 405 from a 404.
        if (want.empty()) {
            EXPECT_EQ(found.handler, nullptr) << pick.method << " " << pick.path;
            continue;
        }
        ASSERT_NE(found.handler, nullptr) << pick.method << " " << pick.path;
        std::string name;
        // find points at a handler inside the route's own list, so its address gives its position,
        // and handler_names has the name at the same position. If no address matches, the name
        // stays empty and the comparison fails.
        for (std::size_t i = 0; i < found.route->methods.size(); ++i)
            if (&found.route->methods[i].second == found.handler) name = found.route->handler_names[i];
        EXPECT_EQ(name, want) << pick.method << " " << pick.path;
    }
}

TEST_F(RouterTest, ParametersAreHandedOverRaw) {
    // Decoding this early would lose the segment borders: x/%2F/y would turn into x///y, and a
    // handler could no longer tell the escaped slash from a separator.
    const Found found = site->find("PUT", "/owner/api/spaces/a%20b/files/x/%2F/y");
    ASSERT_NE(found.route, nullptr);
    EXPECT_EQ(param(found.params, "address"), "a%20b");
    EXPECT_EQ(param(found.params, "path"), "x/%2F/y");
}

struct Limit {
    const char* method;
    const char* path;
    std::size_t bytes;
};

TEST_F(RouterTest, BodiesAtTheLimitPassAndOneByteMoreIs413) {
    // Several methods on one path share its limit, as PUT and GET on a frame's files do. Routes as
    // different as session, spaces and healthz all have 2'097'152 bytes, which is 2 MiB.
    const Limit cases[] = {
        {"PUT", "/owner/api/spaces/a/files/x", 64 * k_mib},
        {"PUT", "/owner/api/display", 512 * k_kib},
        {"POST", "/owner/api/frames/adopt_zip", 256 * k_mib},
        {"POST", "/owner/api/feedback", 8 * k_mib},
        {"PUT", "/owner/api/frames/x/files", 8 * k_mib},
        {"GET", "/owner/api/frames/x/files", 8 * k_mib},
        {"POST", "/t/abc", 8'454'144},
        {"POST", "/owner/api/session", 2'097'152},
        {"POST", "/owner/api/spaces", 2'097'152},
        {"GET", "/healthz", 2'097'152},
    };
    for (const auto& limit : cases) {
        // The limit belongs to the found route, so it can be known before any of the body is read.
        const Found found = site->find(limit.method, limit.path);
        ASSERT_NE(found.route, nullptr) << limit.path;
        EXPECT_EQ(site->body_limit(found), limit.bytes) << limit.path;
    }
    // The site itself refuses one byte over, for requests handed in whole.
    const std::string token = token_for(daemon::Principal{});
    // 524288 bytes are exactly the limit. The 415 comes from the handler, which proves the size
    // check let the body through; one byte more stops at 413 and never gets that far.
    auto at = owner("PUT", "/owner/api/display", token, std::string(512 * k_kib, 'x'));
    EXPECT_EQ(answer_of(serve(std::move(at))).status, 415) << "reaches the handler, which takes only JSON";
    auto over = owner("PUT", "/owner/api/display", token, std::string(512 * k_kib + 1, 'x'));
    EXPECT_EQ(answer_of(serve(std::move(over))).status, 413);
}

TEST_F(RouterTest, UnbuiltHandlersSayWhatIsNotServed) {
    const std::string token = token_for(daemon::Principal{});
    // A registered route without a working handler answers 501 with its method and path, which
    // differs from the 404 of an unknown path.
    const Response answer = answer_of(serve(request("GET", "/v/w/index.html?x=1")));
    EXPECT_EQ(answer.status, 501);
    EXPECT_EQ(answer.body, "GET /v/w/index.html is not served in this build") << "the query is not part of the path";
    const Response envelope = answer_of(serve(request("POST", "/t/abc")));
    EXPECT_EQ(envelope.status, 404) << "the envelope is served: nothing is served at that address";
    EXPECT_TRUE(envelope.headers.empty());
    EXPECT_EQ(answer_of(serve(request("GET", "/owner/api/spaces"))).status, 401)
        << "the principal is taken before the handler runs";
    // No token is sent and the answer is still a 404 and not a 401: the path falls to the
    // room_asset route, outside the API's own.
    const Response nothing = answer_of(serve(request("GET", "/owner/api/nothing")));
    EXPECT_EQ(nothing.status, 404) << "the control room's files catch what the API does not name";
    EXPECT_TRUE(nothing.bytes().empty());
    EXPECT_EQ(answer_of(serve(request("GET", "/nothing"))).status, 404);
    // Also sent without a token, so the method is refused before the principal is looked at.
    EXPECT_EQ(answer_of(serve(request("DELETE", "/owner/api/me"))).status, 405);
}

}  // namespace
}  // namespace tarnwick::web::router_test
