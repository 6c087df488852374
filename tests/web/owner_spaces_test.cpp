// The owner's spaces through the site, principals attached: the list, a new
// space and its name rule, one space's view, the joined list, the waiting
// list's seam and an own space's sync state, with exact statuses and
// sentences.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "daemon/opening_fixture.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "model/row_values.hpp"
#include "util/encoding.hpp"
#include "web/site.hpp"
#include "web/web_fixture.hpp"

namespace tarnwick::web::owner_spaces_test {
namespace {

namespace fs = std::filesystem;
using testing::as;

constexpr std::string_view k_length = "a name is 1..128 characters";
constexpr std::string_view k_one_segment = "a name is one plain segment: no slashes, and it does not start with a dot";

class OwnerSpaces : public testing::OpeningTest {
protected:
    void SetUp() override {
        OpeningTest::SetUp();
        site = full_router(d, timers.after(),
                           [this](std::function<void()> work) { runtime.blocking(std::move(work)); });
    }
    void TearDown() override {
        site.reset();
        OpeningTest::TearDown();
    }

    // The answer to a request of this principal, waited for.
    Response ask(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                 daemon::Principal who = as(daemon::Grant::local)) {
        Request r;
        r.method = std::move(method);
        r.target = std::move(target);
        if (body) {
            r.body = std::move(*body);
            r.headers.emplace_back("Content-Type", "application/json");
        }
        r.peer = "127.0.0.1";
        r.principal = std::move(who);
        std::promise<Response> answered;
        auto answer = answered.get_future();
        site->serve(std::move(r), [&answered](Response a) { answered.set_value(std::move(a)); });
        return answer.get();
    }
    Response create(const std::string& name) { return ask("POST", "/owner/api/spaces", json{{"name", name}}.dump()); }
    std::string created(const std::string& name) {
        const Response made = create(name);
        EXPECT_EQ(made.status, 200) << made.body;
        return made.status == 200 ? json::parse(made.body)["address"].get<std::string>() : "";
    }
    // Someone else's space, kept here as a copy joined with a fresh key.
    std::string joined_copy(const std::string& name, std::uint64_t seed, roles::Role role) {
        const std::string address = d->vault().seed()->frame_key(seed).address();
        copy(name, address, [role](space::Space& r) { r.replica->role = role; });
        join(address);
        return address;
    }
    void join(const std::string& address) {
        json list = json::object();
        if (auto text = d->vault().get_str("joined")) list = json::parse(*text);
        list[address] = hex_encode(hail::CapabilityKey::generate().bytes().view());
        ASSERT_TRUE(d->vault().put("joined", as_bytes(list.dump())));
    }
    std::vector<std::string> listed() {
        const Response all = ask("GET", "/owner/api/spaces");
        EXPECT_EQ(all.status, 200);
        std::vector<std::string> out;
        for (const auto& view : json::parse(all.body)) out.push_back(view["address"].get<std::string>());
        return out;
    }
    static std::vector<std::string> keys_of(const std::string& body) {
        std::vector<std::string> out;
        const ordered_json parsed = ordered_json::parse(body);
        for (const auto& [key, value] : parsed.items()) out.push_back(key);
        return out;
    }
    static void write(const fs::path& file, const std::string& bytes) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }

    testing::HandTimers timers;
    std::shared_ptr<Site> site;
};

TEST_F(OwnerSpaces, TheNameRuleTrimsCountsCharactersAndRefusesWhatIsNoPlainSegment) {
    struct Case {
        std::string name;
        int status;
        std::string answer;  // the refusal, or the name the space gets
    };
    std::string e128;
    for (int i = 0; i < 128; ++i) e128 += "é";
    // Refusals first: while no space exists, nothing else tells the feed.
    const Case cases[] = {
        {"", 400, std::string(k_length)},
        {"   ", 400, std::string(k_length)},
        {std::string(129, 'a'), 400, std::string(k_length)},
        {e128 + "é", 400, std::string(k_length)},
        {"a/b", 400, std::string(k_one_segment)},
        {"a\\b", 400, std::string(k_one_segment)},
        {".hidden", 400, std::string(k_one_segment)},
        {"_meta", 400, std::string(k_one_segment)},
        {"_META", 400, std::string(k_one_segment)},
        {"_Meta. .", 400, std::string(k_one_segment)},
        {" _meta.. ", 400, std::string(k_one_segment)},
        {"tab\x01", 400, std::string(k_one_segment)},
        {"  Plans \t", 200, "Plans"},
        {std::string(128, 'a'), 200, std::string(128, 'a')},
        {e128, 200, e128},
        {"_metadata", 200, "_metadata"},
    };
    for (const auto& c : cases) {
        const Response answer = create(c.name);
        ASSERT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        if (c.status == 200) {
            EXPECT_EQ(header(answer.headers, "content-type"), k_json);
            EXPECT_EQ(json::parse(answer.body)["name"], c.answer) << c.name;
            const auto keys = keys_of(answer.body);
            ASSERT_GE(keys.size(), 3u);
            EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
                      (std::vector<std::string>{"address", "index", "name"}))
                << "the view keeps its field order";
            const auto notices = told();
            ASSERT_FALSE(notices.empty());
            EXPECT_EQ(notices.back(), "spaces") << "the announce layer tells the feed";
        } else {
            EXPECT_EQ(answer.body, c.answer) << c.name;
            EXPECT_TRUE(told().empty()) << "a refusal tells nothing: " << c.name;
            EXPECT_TRUE(listed().empty()) << "a refusal leaves nothing behind: " << c.name;
        }
    }
    EXPECT_EQ(listed().size(), 4u) << "every refusal left nothing behind";
}

TEST_F(OwnerSpaces, ABodyOfTheWrongShapeIsRefusedBeforeAnythingIsMade) {
    struct Case {
        std::optional<std::string> body;  // none: sent as plain text
        int status;
        std::string answer;
    };
    const Case cases[] = {
        {std::nullopt, 415, "the body must be JSON, sent as Content-Type: application/json"},
        {"not json", 400, ""},
        {R"({"name":"a","name":"b"})", 400, ""},
        {"[]", 422, "the body must be a JSON object"},
        {R"("Plans")", 422, "the body must be a JSON object"},
        {"{}", 422, "the body lacks the field `name`"},
        {R"({"Name":"Plans"})", 422, "the body lacks the field `name`"},
        {R"({"name":5})", 422, "the field `name` must be text"},
        {R"({"name":null})", 422, "the field `name` must be text"},
        {R"({"name":["Plans"]})", 422, "the field `name` must be text"},
    };
    for (const auto& c : cases) {
        Response answer;
        if (c.body) {
            answer = ask("POST", "/owner/api/spaces", c.body);
        } else {
            answer = ask("POST", "/owner/api/spaces");
        }
        EXPECT_EQ(answer.status, c.status) << c.body.value_or("(plain)") << ": " << answer.body;
        if (c.status == 400) EXPECT_TRUE(answer.body.starts_with("the body is not valid JSON: ")) << answer.body;
        else EXPECT_EQ(answer.body, c.answer);
    }
    EXPECT_TRUE(told().empty());
    EXPECT_TRUE(listed().empty());
    // Keys the body does not name are passed over.
    const Response extra = ask("POST", "/owner/api/spaces", R"({"name":"Plans","chat":"x","home":true})");
    ASSERT_EQ(extra.status, 200) << extra.body;
    const json view = json::parse(extra.body);
    EXPECT_EQ(view["name"], "Plans");
    EXPECT_EQ(view["home"], false);
    auto kept = daemon::space(*d, view["address"].get<std::string>());
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->record.chat);
}

TEST_F(OwnerSpaces, TheListShowsOwnSpacesThenCopiesAndLeavesOutTrialsChatsAndViewsThatFail) {
    EXPECT_EQ(ask("GET", "/owner/api/spaces").body, "[]");
    own("trial", 5, [](space::Space& r) { r.trial = true; });
    const daemon::ChatPart with_ann{"chat-1", {"did:dht:ann"}};
    auto chat = on_runtime([&] { return daemon::create_space_as(*d, "Ann", with_ann); });
    ASSERT_TRUE(chat) << chat.error().message;
    const Response only = ask("GET", "/owner/api/spaces");
    EXPECT_EQ(only.status, 200);
    EXPECT_EQ(only.body, "[]") << "a trial space and a chat are not listed";

    // Own spaces come by when they were made: the clock moves between.
    const std::string first = created("First");
    const std::string theirs = joined_copy("Theirs", 40, roles::Role::collaborator);
    clock.advance(std::chrono::seconds(2));
    const std::string second = created("Second");
    // A copy whose key is not in the joined list has no view.
    copy("Keyless", d->vault().seed()->frame_key(41).address());
    EXPECT_EQ(listed(), (std::vector<std::string>{first, second, theirs}));
}

TEST_F(OwnerSpaces, OneSpacesViewIsTheOwnSpaceOrTheCopyKeptHere) {
    const std::string mine = created("Mine");
    const std::string theirs = joined_copy("Theirs", 40, roles::Role::viewer);

    const Response own_view = ask("GET", "/owner/api/spaces/" + mine);
    ASSERT_EQ(own_view.status, 200) << own_view.body;
    EXPECT_EQ(json::parse(own_view.body)["role"], "owner");

    const Response copy_view = ask("GET", "/owner/api/spaces/" + theirs, std::nullopt, as(daemon::Grant::home));
    ASSERT_EQ(copy_view.status, 200) << copy_view.body;
    const json view = json::parse(copy_view.body);
    EXPECT_EQ(view["address"], theirs);
    EXPECT_EQ(view["name"], "Theirs");
    EXPECT_EQ(view["role"], "viewer");
    EXPECT_EQ(view["home"], false);

    for (const std::string& address :
         std::vector<std::string>{"nothing", "no%20such", d->vault().seed()->frame_key(77).address()}) {
        const Response none = ask("GET", "/owner/api/spaces/" + address);
        EXPECT_EQ(none.status, 400);
        EXPECT_EQ(none.body, "this device did not join " + address) << "quoted as sent";
    }
}

TEST_F(OwnerSpaces, AViewNamesWhatRunsOnOtherDevicesAndLeavesTheKeyOutWhenNothingDoes) {
    const std::string address = created("Plans");
    const std::string view = "/owner/api/spaces/" + address;
    EXPECT_FALSE(json::parse(ask("GET", view).body).contains("elsewhere"));
    const std::string row = "session/" + d->user_did() + "#laptop/s1";
    ASSERT_TRUE(on_runtime([&] { return daemon::write_row(*d, address, row, R"({"frame":"notes","since":5})"); }));
    const json seen = json::parse(ask("GET", view).body);
    ASSERT_TRUE(seen.contains("elsewhere")) << seen.dump();
    ASSERT_EQ(seen["elsewhere"].size(), 1u);
    EXPECT_EQ(seen["elsewhere"][0]["id"], "s1");
    EXPECT_EQ(seen["elsewhere"][0]["device"], "laptop");
    EXPECT_EQ(seen["elsewhere"][0]["mine"], true);
    // The list places the rows as the single view does.
    const json all = json::parse(ask("GET", "/owner/api/spaces").body);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["elsewhere"], seen["elsewhere"]);
}

TEST_F(OwnerSpaces, TheJoinedListHasOneSortedObjectPerCopyKeptHere) {
    (void)created("Mine");
    const std::string reader = joined_copy("Reader", 40, roles::Role::viewer);
    const std::string writer = joined_copy("Writer", 41, roles::Role::collaborator);
    join(d->vault().seed()->frame_key(42).address());  // joined, but no copy lives here
    for (const auto& name : {"Reader", "Writer"}) write(folder_of(name) / "new.txt", "fresh");

    const Response answer = ask("GET", "/owner/api/joined", std::nullopt, testing::agent_named("helper"));
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json joined = json::parse(answer.body);
    ASSERT_EQ(joined.size(), 2u) << answer.body;
    std::map<std::string, json> by_address;
    for (const auto& one : joined) by_address[one["address"].get<std::string>()] = one;
    ASSERT_TRUE(by_address.contains(reader) && by_address.contains(writer));

    const std::vector<std::string> sorted{"address", "color", "description", "dir",      "elsewhere", "entries",
                                          "here",    "home",  "image",       "link",     "members",   "name",
                                          "online",  "open",  "role",        "sessions", "status"};
    const std::string one_body = to_compact(ordered_json::parse(answer.body)[0]);
    EXPECT_EQ(keys_of(one_body), sorted);
    EXPECT_EQ(keys_of(to_compact(ordered_json::parse(one_body)["status"])),
              (std::vector<std::string>{"conflicts", "missing", "pending", "synced_at"}));

    EXPECT_EQ(by_address[reader]["role"], "viewer");
    EXPECT_EQ(by_address[reader]["status"]["pending"], 0) << "a viewer's copy is not walked";
    EXPECT_EQ(by_address[writer]["role"], "collaborator");
    EXPECT_EQ(by_address[writer]["status"]["pending"], 1) << "a writer's copy is walked";
    EXPECT_TRUE(by_address[writer]["link"].get<std::string>().starts_with("#" + writer + ":"));
    EXPECT_EQ(by_address[writer]["name"], "Writer");
    EXPECT_EQ(by_address[writer]["open"], false);
    EXPECT_EQ(by_address[writer]["here"], json::array());
    EXPECT_EQ(by_address[writer]["entries"].size(), 1u);

    // `here` shows each session the copy's record places on this device,
    // and which of them its live copy runs now.
    auto kept = daemon::replica_dir(*d, writer);
    ASSERT_TRUE(kept);
    for (const std::string id : {"notes_1", "board_1"}) {
        space::Session session;
        session.id = id;
        session.frame = id.substr(0, id.find('_'));
        kept->record.sessions.push_back(session);
    }
    ASSERT_TRUE(kept->record.save(kept->folder, clock));
    const auto live = raise(writer);
    live->runs.write([](std::vector<std::shared_ptr<door::FrameRun>>& runs) {
        runs.push_back(std::make_shared<door::FrameRun>(door::FrameRun{"notes_1", "", "", nullptr}));
    });
    const json again = json::parse(ask("GET", "/owner/api/joined").body);
    ASSERT_EQ(again.size(), 2u);
    for (const auto& one : again) {
        if (one["address"] != writer) continue;
        ASSERT_EQ(one["here"].size(), 2u) << one["here"].dump();
        EXPECT_EQ(one["here"][0]["id"], "notes_1");
        EXPECT_EQ(one["here"][0]["running"], true);
        EXPECT_EQ(one["here"][1]["id"], "board_1");
        EXPECT_EQ(one["here"][1]["running"], false);
    }

    // The joined list that does not decode is the one failure.
    ASSERT_TRUE(d->vault().put("joined", as_bytes("[1]")));
    const Response broken = ask("GET", "/owner/api/joined");
    EXPECT_EQ(broken.status, 400);
    EXPECT_FALSE(broken.body.empty());
    EXPECT_EQ(broken.body, daemon::joined_map(*d).error().message);
}

TEST_F(OwnerSpaces, TheWaitingListAnswersEveryGrantAndTheShowsOnlyTheLocalOne) {
    for (const auto grant : {daemon::Grant::local, daemon::Grant::home, daemon::Grant::agent}) {
        const Response answer = ask("GET", "/owner/api/waiting", std::nullopt, as(grant));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, R"({"items":[],"seen":0,"unseen":0})");
        EXPECT_EQ(header(answer.headers, "content-type"), "application/json");
    }
    // Showing on the desktop is done on the machine itself.
    for (const auto grant : {daemon::Grant::manage, daemon::Grant::agent}) {
        for (const char* path : {"/owner/api/reveal", "/owner/api/logs"}) {
            const Response refused = ask("POST", path, std::string(R"({"path":"/"})"), as(grant));
            EXPECT_EQ(refused.status, 403) << path;
            EXPECT_EQ(refused.body, "this one is done on the machine that keeps the vault") << path;
        }
    }
    const Response outside = ask("POST", "/owner/api/reveal", std::string(R"({"path":"/etc"})"), as(daemon::Grant::local));
    EXPECT_EQ(outside.status, 400);
    EXPECT_EQ(outside.body, "only what a space holds, or a frame folder, can be shown");
}

TEST_F(OwnerSpaces, TheSyncStateOfANewSpaceCountsWhatIsNewOutsideLinkedFolders) {
    const std::string address = created("Plans");
    const std::string sync = "/owner/api/spaces/" + address + "/sync";
    const Response fresh = ask("GET", sync);
    ASSERT_EQ(fresh.status, 200) << fresh.body;
    EXPECT_EQ(header(fresh.headers, "content-type"), k_json);
    EXPECT_EQ(fresh.body,
              R"({"keepers":{"full":0,"on_demand":0},"replicas":0,"status":{"conflicts":0,"missing":0,"pending":0,"synced_at":0}})");

    auto kept = daemon::space(*d, address);
    ASSERT_TRUE(kept);
    write(kept->folder / "notes.txt", "one");
    EXPECT_EQ(json::parse(ask("GET", sync).body)["status"]["pending"], 1);

    // A folder linked in from this computer's disk is never synced.
    write(temp() / "outside" / "a.txt", "away");
    write(temp() / "outside" / "b.txt", "away");
    fs::create_directory_symlink(temp() / "outside", kept->folder / "Outside");
    space::Link link;
    link.dir = true;
    ASSERT_TRUE(on_runtime([&] { return daemon::write_row(*d, address, "link/Outside", link.to_text()); }));
    ASSERT_TRUE(daemon::links_of(*d, address).contains("Outside"));
    write(kept->folder / "_meta" / "hidden.txt", "bookkeeping");
    EXPECT_EQ(json::parse(ask("GET", sync).body)["status"]["pending"], 1);
    EXPECT_EQ(json::parse(ask("GET", sync, std::nullopt, as(daemon::Grant::home)).body)["status"]["pending"], 1)
        << "every grant reads it";
}

TEST_F(OwnerSpaces, TheSyncStateCountsReadersOfTheLiveFileLogOnly) {
    const std::string address = created("Plans");
    const std::string sync = "/owner/api/spaces/" + address + "/sync";
    const auto live = daemon::live_space(*d, address);
    ASSERT_TRUE(live);
    EXPECT_EQ(json::parse(ask("GET", sync).body)["replicas"], 0);
    EXPECT_TRUE(live->shelf_open(door::Shelf{door::Shelf::Table{"_files"}}) == nullptr)
        << "asking made no file log";

    auto files = live->shelf(door::Shelf{door::Shelf::Table{"_files"}});
    ASSERT_TRUE(files && *files);
    {
        auto held = (*files)->lock();
        held->meta().readers["did:dht:a#one"] = 3;
        held->meta().readers["did:dht:a#two"] = 5;
        ASSERT_TRUE(held->save_meta());
    }
    EXPECT_EQ(json::parse(ask("GET", sync).body)["replicas"], 2);

    // Paused here: not served, so nobody reads from this copy.
    ASSERT_TRUE(on_runtime([&] { return daemon::shut(*d, address); }));
    ASSERT_FALSE(daemon::live_space(*d, address));
    const Response paused = ask("GET", sync);
    ASSERT_EQ(paused.status, 200) << paused.body;
    EXPECT_EQ(json::parse(paused.body)["replicas"], 0);
}

TEST_F(OwnerSpaces, TheSyncStateIsOfOwnSpacesOnly) {
    const std::string theirs = joined_copy("Theirs", 40, roles::Role::collaborator);
    for (const std::string& address : {theirs, std::string("nothing")}) {
        const Response answer = ask("GET", "/owner/api/spaces/" + address + "/sync");
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, "no space at " + address + " on this device");
    }
}

}  // namespace
}  // namespace tarnwick::web::owner_spaces_test
