// The diagnostics of real programs: two programs keeping one space leave
// their connections in each one's trace (hails, accesses, refreshes), which
// a restart empties; the usage answer of the owner API and of the control
// socket agree; and feedback goes to the stand-in server the program was
// started with, its refusals in their sentences.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "loopback_http.hpp"
#include "owner_api.hpp"
#include "shell.hpp"
#include "two_daemons.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::diag_program_test {
namespace {

using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& done, std::chrono::seconds patience = 120s) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

std::vector<json> lines_of(const std::string& text) {
    std::vector<json> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        out.push_back(json::parse(text.substr(at, end - at), nullptr, false));
        at = end + 1;
    }
    return out;
}

class DiagPrograms : public TwoDaemons {
protected:
    std::vector<json> trace_of(Side& side) {
        const auto [body, status] = owner_ask(side, "GET", "trace");
        EXPECT_EQ(status, 200) << body.substr(0, 200);
        return lines_of(body);
    }
    static std::vector<json> of_kind(const std::vector<json>& records, const std::string& kind) {
        std::vector<json> out;
        for (const auto& r : records)
            if (r.is_object() && r["kind"] == kind) out.push_back(r);
        return out;
    }
};

TEST_F(DiagPrograms, TraceOfTwo) {
    ASSERT_NO_FATAL_FAILURE(pair_and_open());
    // B hails A's door for the space; A's door answers B's requests.
    ASSERT_TRUE(wait_for([&] {
        bool hailed = false, served = false;
        for (const auto& r : of_kind(trace_of(b), "hail")) hailed = hailed || r["address"] == address;
        for (const auto& r : of_kind(trace_of(a), "access")) served = served || (r["address"] == address && r["status"].is_number());
        return hailed && served;
    })) << logs();
    const auto hails = of_kind(trace_of(b), "hail");
    // The ways of one attempt share its id, and so its address.
    std::map<std::string, std::set<std::string>> addresses_by_id;
    for (const auto& r : hails) {
        addresses_by_id[r["id"].get<std::string>()].insert(r["address"].get<std::string>());
        EXPECT_EQ(r["id"].get<std::string>().size(), 8u);
        EXPECT_EQ(r["article"], "OPEN-7");
        EXPECT_TRUE(r["status"].is_null() && r["line"].is_null()) << r.dump();
    }
    for (const auto& [id, addresses] : addresses_by_id) EXPECT_EQ(addresses.size(), 1u) << id;
    for (const auto& r : of_kind(trace_of(a), "access")) {
        EXPECT_TRUE(r["line"].is_string()) << r.dump();
        EXPECT_TRUE(r["status"].is_number()) << r.dump();
        EXPECT_EQ(r["article"], "REQ-2");
    }
    const std::string relay_host = relay.url().substr(std::string_view("http://").size());
    for (Side* side : {&a, &b}) {
        ASSERT_TRUE(wait_for([&] {
            for (const auto& r : of_kind(trace_of(*side), "refresh"))
                if (r["host"] == relay_host && r["way"] == "relay" && r["wire"] == "http") return true;
            return false;
        })) << side->name << logs();
    }

    // A's stats count its home and the space, open, and its door; B's copy,
    // open there, is in its list of spaces but counts as no space of B's.
    const json a_stats = json::parse(owner_ask(a, "GET", "stats").first, nullptr, false);
    ASSERT_TRUE(a_stats.is_object()) << logs();
    EXPECT_EQ(a_stats["open"], 2) << a_stats.dump();
    EXPECT_EQ(a_stats["records"]["spaces"], 2);
    EXPECT_EQ(a_stats["records"]["computer"], 1);
    const json b_stats = json::parse(owner_ask(b, "GET", "stats").first, nullptr, false);
    ASSERT_TRUE(b_stats.is_object()) << logs();
    EXPECT_EQ(b_stats["spaces"].get<int>(), b_stats["open"].get<int>() + 1) << b_stats.dump();
    EXPECT_EQ(b_stats["records"]["spaces"], b_stats["open"]);

    // Only the owner reads the trace.
    EXPECT_TRUE(curl(web_base(*a.running) + "/owner/api/trace").ends_with(" 401"));
    // B's person, a member of the space, signed in at A's door: the meter
    // counts them under members.
    ASSERT_TRUE(wait_for([&] {
        const json usage = json::parse(owner_ask(a, "GET", "usage").first, nullptr, false);
        if (!usage.is_object() || usage["samples"].empty()) return false;
        const json& people = usage["samples"].back()["people"];
        return people.is_array() && people.size() == 3 && people[1].get<int>() >= 1;
    }, 60s)) << logs();

    // A restart starts with an empty trace: nothing older than the start.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    stop(b);
    start(b);
    owner_tokens.clear();  // the sessions went with the program
    for (const auto& r : trace_of(b)) EXPECT_GE(r["at"].get<std::int64_t>(), before) << r.dump();
}

TEST_F(DiagPrograms, UsageAsksAgree) {
    ASSERT_NO_FATAL_FAILURE(own());
    start(a);
    const auto [body, status] = owner_ask(a, "GET", "usage");
    ASSERT_EQ(status, 200) << body;
    const json web = json::parse(body);
    const Ran asked = run({"usage", "0"}, env(a));
    ASSERT_EQ(asked.status, 0) << asked.err;
    const json control = json::parse(asked.out);
    for (const char* key : {"cores", "every", "memory"}) EXPECT_EQ(web[key], control[key]) << key;
    ASSERT_FALSE(web["samples"].empty());
    EXPECT_EQ(web["samples"][0], control["samples"][0]) << "the same first sample";
    EXPECT_TRUE(web["samples"][0]["cpu"].is_null()) << "no reading before it";
    // The loop samples for a minute after an ask: a later sample has rates.
    ASSERT_TRUE(wait_for([&] {
        const json later = json::parse(owner_ask(a, "GET", "usage").first, nullptr, false);
        return later.is_object() && later["samples"].size() >= 2 && later["samples"].back()["cpu"].is_number() &&
               later["samples"].back()["door_in"].is_number();
    }, 30s)) << logs();
    EXPECT_EQ(owner_ask(a, "GET", "usage?since=x").second, 400);
}

// A tandem frame's session, running under the real arbiter, counts in the
// meter's `frames`; once the person publishes it, the stats count it among
// the records.
TEST_F(DiagPrograms, AFrameRunningAndPublished) {
    ASSERT_NO_FATAL_FAILURE(own());
    spill(a.folder() / "frames" / "counter" / "frame.json", R"({"name":"Counter","frame_type":"tandem"})");
    spill(a.folder() / "frames" / "counter" / "public" / "about.txt", "counter");
    spill(a.folder() / "frames" / "counter" / "frame.ts",
          "export default { async fetch(request) { return new Response('counted'); } };\n");
    const std::filesystem::path folder = owned_folder();
    auto record = space::Space::load(folder);
    ASSERT_TRUE(record) << record.error().message;
    space::Session count;
    count.id = "count";
    count.frame = "counter";
    record->sessions = {count};
    ASSERT_TRUE(record->save(folder));
    start(a);

    const auto last_sample = [&] {
        const json usage = json::parse(owner_ask(a, "GET", "usage").first, nullptr, false);
        return usage.is_object() && !usage["samples"].empty() ? usage["samples"].back() : json();
    };
    ASSERT_TRUE(wait_for([&] { return last_sample()["frames"] == 1; }, 60s)) << last_sample().dump() << logs();

    const auto stats = [&] { return json::parse(owner_ask(a, "GET", "stats").first, nullptr, false); };
    const json before = stats();
    ASSERT_TRUE(before.is_object()) << logs();
    EXPECT_EQ(before["arbiter"], true) << before.dump();
    EXPECT_EQ(before["records"]["frames"], 0) << before.dump();
    EXPECT_EQ(owner_ask(a, "PUT", "spaces/" + address + "/published/frames/count").second, 204) << logs();
    EXPECT_EQ(owner_ask(a, "PUT", "spaces/" + address + "/published/frames/nothing").second, 400);
    ASSERT_TRUE(wait_for([&] { return stats()["records"]["frames"] == 1; }, 60s)) << stats().dump() << logs();
    const json after = stats();
    const json& records = after["records"];
    EXPECT_EQ(records["files"], before["records"]["files"]) << "a frame is not a file";
    EXPECT_EQ(records["total"].get<int>(), records["spaces"].get<int>() + records["files"].get<int>() + 1 +
                                                records["computer"].get<int>() + 1)
        << after.dump();
}

// On a server the control room answers the owner's other devices whatever
// the profile says, and the person cannot turn it off.
TEST_F(DiagPrograms, TheRemoteRoomOnAServer) {
    ASSERT_NO_FATAL_FAILURE(own());
    start(a);
    EXPECT_EQ(owner_post(a, "remote_room/off", ""), (std::pair<std::string, int>{R"({"on":false,"fixed":false})", 200}));
    const ordered_json desktop = ordered_json::parse(owner_ask(a, "GET", "me").first, nullptr, false);
    EXPECT_EQ(desktop["remote_room"].dump(), R"({"on":false,"fixed":false})") << desktop.dump();
    stop(a);
    owner_tokens.clear();

    a.more["TARNWICK1_SERVE"] = "1";
    start(a);
    const ordered_json me = ordered_json::parse(owner_ask(a, "GET", "me").first, nullptr, false);
    EXPECT_EQ(me["remote_room"].dump(), R"({"on":true,"fixed":true})") << me.dump();
    const json status = json::parse(owner_ask(a, "GET", "devices/status").first, nullptr, false);
    ASSERT_TRUE(status.is_object() && !status.empty()) << status.dump();
    // This device's own status, keyed by its id: the only device.
    EXPECT_EQ(status.begin().value()["remote_room"], true) << status.dump();
    for (const char* to : {"off", "on"})
        EXPECT_EQ(owner_post(a, std::string("remote_room/") + to, ""),
                  (std::pair<std::string, int>{"a server's control room is always reachable from your other devices", 409}))
            << to;
    const json profile = json::parse(slurp(a.folder() / "profile.json"), nullptr, false);
    EXPECT_EQ(profile["remote_room"], false) << "the profile's own flag stays as the person set it";
}

class FeedbackProgram : public TwoDaemons {
protected:
    LoopbackHttp server;
};

TEST_F(FeedbackProgram, ToTheStandIn) {
    ASSERT_NO_FATAL_FAILURE(own());
    a.more["TARNWICK1_FEEDBACK_URL"] = server.url("/");
    start(a);
    server.put("/feedback", {200, R"({"number": 8})"});
    auto [said, status] = owner_post(a, "feedback", R"({"kind":"bug","text":" it broke ","report":true,"page":"#/","browser":"curl","name":""})");
    EXPECT_EQ(status, 200) << said;
    EXPECT_EQ(said, R"({"number":8})");
    const json sent = json::parse(server.last_body("/feedback"), nullptr, false);
    ASSERT_TRUE(sent.is_object()) << server.last_body("/feedback");
    EXPECT_EQ(sent["text"], "it broke");
    EXPECT_FALSE(sent.contains("name"));
    EXPECT_EQ(sent["report"]["page"], "#/");
    EXPECT_EQ(sent["report"]["browser"], "curl");
    EXPECT_EQ(sent["report"]["runs_under"], "terminal");

    const struct {
        LoopbackHttp::Reply reply;
        const char* said;
    } answers[] = {
        {{200, R"({"number":"8"})"}, "the feedback server named no issue"},
        {{200, R"({"number":-8})"}, "the feedback server named no issue"},
        {{503, "busy"}, "the feedback server did not take it: the server answered with status 503"},
    };
    for (const auto& c : answers) {
        server.put("/feedback", c.reply);
        const auto [text, code] = owner_post(a, "feedback", R"({"kind":"idea","text":"x"})");
        EXPECT_EQ(code, 400) << text;
        EXPECT_EQ(text, c.said);
    }
    const std::size_t sent_before = server.served("/feedback");
    EXPECT_EQ(owner_post(a, "feedback", R"({"kind":"idea","text":"   "})"),
              (std::pair<std::string, int>{"say something first", 400}));
    EXPECT_EQ(server.served("/feedback"), sent_before) << "nothing sent when a check fails";

    // A body over the route's 8 MiB is refused before the handler looks.
    const std::filesystem::path big = temp() / "big.json";
    spill(big, R"({"kind":"bug","text":"x","images":[")" + std::string(8 * 1024 * 1024, 'j') + R"("]})");
    const std::string web = web_base(*a.running);
    const std::string over = curl("-H 'Authorization: Bearer " + owner_token(web, env(a)) +
                                  "' -H 'Content-Type: application/json' --data-binary @" + big.string() + " '" + web +
                                  "/owner/api/feedback'");
    EXPECT_TRUE(over.ends_with(" 413")) << over.substr(0, 200);
    EXPECT_EQ(server.served("/feedback"), sent_before);
}

TEST_F(FeedbackProgram, NowhereToSend) {
    ASSERT_NO_FATAL_FAILURE(own());
    start(a);  // the tests' own default: a loopback port nothing listens on
    auto [said, status] = owner_post(a, "feedback", R"({"kind":"bug","text":"x"})");
    EXPECT_EQ(status, 400);
    EXPECT_TRUE(said.starts_with("the feedback server did not take it: ")) << said;
    stop(a);

    LoopbackHttp elsewhere(10, 0x7f000002);
    a.more["TARNWICK1_FEEDBACK_URL"] = "http://" + elsewhere.host() + "/";
    start(a);
    owner_tokens.clear();
    std::tie(said, status) = owner_post(a, "feedback", R"({"kind":"bug","text":"x"})");
    EXPECT_EQ(status, 400);
    EXPECT_EQ(said, "refusing to send feedback to http://" + elsewhere.host() + "/feedback");
    EXPECT_EQ(elsewhere.served("/feedback"), 0u) << "refused before any connection";
}

}  // namespace
}  // namespace tarnwick::testing::diag_program_test
