// A frame's server half in the real Deno arbiter using every call of its
// context against a live space: what each call gave the frame, and what
// landed in the space's stores and folders.

#include <gtest/gtest.h>

#include <fstream>

#include "arbiter_util.hpp"
#include "frames/arbiter.hpp"
#include "model/row_values.hpp"
#include "rows/multihost.hpp"
#include "rows/row_auth.hpp"
#include "substrate/keys.hpp"
#include "worker_space.hpp"

namespace tarnwick::arbiter::worker_deno_test {
namespace {

namespace fs = std::filesystem;
using door::Shelf;

// The space's side of the worker's lines, as the daemon's host answers them.
class SpaceHost : public Host {
public:
    explicit SpaceHost(LiveAt live_at) : live_at_(std::move(live_at)) {}
    Result<json> kv(const json& line) override {
        const Acting acting = TRY(instance_of(live_at_, line));
        return kv_for_worker(acting, line);
    }
    Result<json> file(const json& line) override {
        const Acting acting = TRY(instance_of(live_at_, line));
        return file_for_worker(acting, line);
    }
    Result<void> push(const json& line, const std::optional<std::string>& data) override {
        const Acting acting = TRY(instance_of(live_at_, line));
        if (data) acting.live->rows->lock()->push_from("frame:" + acting.run->id, *data, std::nullopt);
        return {};
    }

private:
    LiveAt live_at_;
};

class WorkerDeno : public testing::WorkerSpace {};

TEST_F(WorkerDeno, EveryContextCallReachesTheSpace) {
    for (const char* name : {"frame.ts", "frame.json"})
        fs::copy_file(fs::path(TARNWICK_TEST_DATA) / "frames" / "services" / name, code_folder / name);
    daemon->home = "homeaddress";
    Settings s = testing::real_deno(temp.path());
    s.host = std::make_shared<SpaceHost>(lookup());
    auto made = Arbiter::spawn(std::move(s));
    ASSERT_TRUE(made) << made.error().message;
    auto arbiter = *made;
    const std::string instance = std::string(testing::k_space) + "/s1";
    arbiter->enter(instance, code_folder);
    auto started = arbiter->start_code(code_folder);
    ASSERT_TRUE(started) << started.error();

    // A proof made by the author's own signer, over the row the frame writes.
    const hail::SigningKey author = hail::SigningKey::generate();
    const std::string did = "did:dht:" + author.address();
    const std::string row = author.address() + "/r1";
    store::Op op;
    op.writer = "member:" + did;
    op.key = "t/notes.signed/" + row;  // signed over the row's space-wide key
    op.value = "by its author";
    op.hlc = env.now_ms();
    const json proof{{"by", did}, {"at", op.hlc}, {"sig", roles::sign_row(author, std::string(testing::k_space), op)}};

    auto feed = live->rows->lock()->subscribe();
    const Outcome answer = arbiter->request(instance, "POST", "/all", json::object(),
                                            json{{"row", row}, {"proof", proof}}.dump());
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(answer->status, 200) << answer->body;
    const json out = json::parse(answer->body);

    EXPECT_EQ(out.at("kvPut"), "greeting");
    EXPECT_EQ(out.at("kvGet"), "hello");
    EXPECT_EQ(out.at("count"), "5");
    EXPECT_EQ(out.at("kvList"), json::array({"greeting"}));
    EXPECT_EQ(out.at("kvGone"), json(nullptr));
    EXPECT_EQ(out.at("notes"), json::array({"t/notes/r1", "t/notes/r2"}));
    EXPECT_EQ(out.at("query"), (json{{"total", 2}, {"first", "t/notes/r1"}}));
    EXPECT_EQ(out.at("mine"), "t/_mine/r");
    EXPECT_EQ(out.at("shared"), "t/_fdata%2Fboard/r");
    EXPECT_EQ(out.at("store"), "d/k");
    EXPECT_EQ(out.at("storeTable"), "d/t/t1/r");
    EXPECT_EQ(out.at("lead"), true);
    EXPECT_EQ(out.at("signed"), "member:" + did);
    EXPECT_EQ(out.at("unsigned"), "a signed table's row is written with its author's proof: upsert(row, proof)");
    EXPECT_EQ(out.at("reserved"), "a frame's code does not write a space's people, settings, links or what is published");
    EXPECT_EQ(out.at("ownSlash"), "a session's table name may not hold \"/\": a/b");
    EXPECT_EQ(out.at("spaceRead"), "space text");
    EXPECT_EQ(out.at("listing"), json::array({"a.txt:10"}));
    EXPECT_EQ(out.at("missing"), json(nullptr));
    EXPECT_EQ(out.at("sharedRead"), "shared");
    EXPECT_EQ(out.at("ownBytes"), json::array({0, 1, 2, 255}));
    EXPECT_EQ(out.at("escape"), R"("../../space.jsonl" is not a path in this space)");
    EXPECT_EQ(out.at("removed"), json(nullptr));

    // What landed where.
    EXPECT_EQ(in(Shelf{Shelf::Own{"s1"}}, "count/door")->value, "5");
    EXPECT_EQ(in(Shelf{Shelf::Table{"notes"}}, "r1")->value, R"({"n":1})");
    EXPECT_EQ(in(Shelf{Shelf::OwnTable{"s1", "_mine"}}, "r")->value, "own");
    EXPECT_EQ(in(Shelf{Shelf::Table{"_fdata/board"}}, "r")->value, "s");
    EXPECT_EQ(in(Shelf{Shelf::FrameData{"s1"}}, "t/t1/r")->value, "v");
    const auto signed_row = in(Shelf{Shelf::Table{"notes.signed"}}, row);
    ASSERT_TRUE(signed_row);
    EXPECT_EQ(signed_row->value, "by its author");
    EXPECT_EQ(signed_row->hlc, op.hlc);
    EXPECT_TRUE(fs::exists(folder() / "_fdata" / "note.txt"));
    EXPECT_TRUE(fs::exists(folder() / "_meta" / "sessions" / "s1" / "files" / "deep" / "x.txt"));
    EXPECT_FALSE(fs::exists(folder() / "docs"));
    EXPECT_EQ(std::get<2>(daemon->kept.at(0)), "frame:s1");
    // The two frame-store writes touched the home, nothing else did.
    EXPECT_EQ(daemon->touches.size(), 2u);

    // The push reached the row store's watchers.
    bool pushed = false;
    for (int i = 0; i < 64 && !pushed; ++i) {
        auto got = feed.receive_for(std::chrono::seconds(10));
        const auto* op_seen = std::get_if<store::Op>(&got);
        if (!op_seen) break;
        pushed = op_seen->value == "pushed by the frame" && op_seen->writer == "frame:s1";
    }
    EXPECT_TRUE(pushed);

    // Several devices host the session: a lower listed one whose door row
    // is fresh leads, so this device does not.
    {
        auto rows = live->rows->lock();
        space::SeatRow seat{"seataddress", "", true};
        ASSERT_TRUE(rows->put("owner:x", "seat/s1", seat.to_text()));
        space::DoorRow door;
        door.url = "https://a.invalid";
        door.at = env.now_ms() / 1000;
        for (const std::string& device : {daemon->user + "#door", daemon->user + "#aaa", daemon->user + "#bbb"}) {
            ASSERT_TRUE(rows->put("owner:x", multihost::offer_key("s1", device), R"({"path":"app","fp":"f"})"));
            ASSERT_TRUE(rows->put("owner:x", multihost::host_key("s1", device), "1"));
            ASSERT_TRUE(rows->put("owner:x", "door/" + device, door.to_text()));
        }
    }
    const Outcome lead = arbiter->request(instance, "GET", "/lead", json::object(), "");
    ASSERT_TRUE(lead) << lead.error();
    EXPECT_EQ(lead->body, "false");

    // Another frame's session in the same space: lines that name it, even
    // with its code folder, write nothing of it.
    const fs::path other_code = temp.path() / "other";
    fs::create_directories(other_code);
    auto other = std::make_shared<door::FrameRun>();
    other->id = "s2";
    other->source = other_code.string();
    live->runs.write([&](auto& runs) { runs.push_back(other); });
    const Outcome hostile =
        arbiter->request(instance, "POST", "/hostile", json::object(),
                         json{{"frame", std::string(testing::k_space) + "/s2"}, {"code", code_key(other_code)}}.dump());
    ASSERT_TRUE(hostile) << hostile.error();
    EXPECT_EQ(hostile->body, "sent");
    EXPECT_FALSE(fs::exists(folder() / "_meta" / "sessions" / "s2"));
    EXPECT_FALSE(in(Shelf{Shelf::Own{"s2"}}, "stolen"));
    arbiter->shutdown();
}

}  // namespace
}  // namespace tarnwick::arbiter::worker_deno_test
