// The real program's file verbs: a copy of someone else's space served by a
// running `tarnwick`, its files read and written over QUIC by the peer
// client as a member, a viewer and a stranger, whole and in parts, an
// upload resumed after its request broke off, many large uploads with the
// door's memory kept within its bound, conflicts on a base and on
// the file log, and hostile requests that write nothing outside the space
// while the door goes on serving.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>
#include <future>
#include <type_traits>

#include "door_program.hpp"
#include "peer/files.hpp"
#include "peer/verbs.hpp"
#include "rss.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"
#include "model/row_values.hpp"
#include "store/shelf.hpp"
#include "store/sync_state.hpp"
#include "vault/profile_file.hpp"

namespace tarnwick::testing::files_program_test {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t k_mib = 1024 * 1024;

std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
    return out;
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

template <class T>
std::string said(const peer::PeerResult<T>& got) {
    if (!got) return "error: " + got.error().message();
    if constexpr (std::is_same_v<T, std::optional<std::string>>) return got->value_or("(none)");
    else return std::to_string(*got);
}

class FilesProgram : public DoorProgram {
protected:
    void SetUp() override {
        DoorProgram::SetUp();
        keeper_role = roles::Role::collaborator;  // the copy takes its members' writes
        auto first = start();
        stop(*first);
        plant();
        daemon = start();
        peer::run_on(client.io);
        door_way = way();
        token["member"] = token_of(member);
        token["viewer"] = token_of(viewer);
        token["stranger"] = "";
    }
    void TearDown() override {
        if (daemon) stop(*daemon);
        DoorProgram::TearDown();
    }
    peer::Door as(const std::string& who) { return peer::Door{door_way, address, cap, token.at(who)}; }
    Answer as_member(const std::string& line, std::string_view body = {}) {
        return ask(line + " s:" + token.at("member"), body);
    }

    // A PUT.PART whose request stream is abandoned after `sent` bytes of
    // its body: the connection breaks off in the middle of a part.
    void broken_part(const std::string& line, const std::string& body, std::size_t sent) {
        auto wrote = std::make_shared<std::promise<bool>>();
        auto done = wrote->get_future();
        const std::string head = line + " s:" + token.at("member") + "\n";
        const std::string some = body.substr(0, sent);
        peer::wt::stream(door_way, address, cap, true, [wrote, head, some](peer::PeerResult<peer::wt::RequestStream> s) {
            if (!s) return wrote->set_value(false);
            auto held = std::make_shared<peer::wt::RequestStream>(std::move(*s));
            const std::string text = held->prefix + head + some;
            held->stream.write(to_bytes(text), [wrote, held](Result<void> ok) {
                held->stream.abort(0);
                wrote->set_value(ok.has_value());
            });
        });
        ASSERT_TRUE(done.get());
    }

    std::unique_ptr<Running> daemon;
    std::string door_way;
    std::map<std::string, std::string> token;
};

TEST_F(FilesProgram, EveryFormWholeAndInPartsForEachReader) {
    const fs::path dir = space_folder();
    // Whole: written by the member, read by each reader as the space allows.
    EXPECT_EQ(said(peer::put_file(as("member"), "notes/new.txt", std::nullopt, "hello")), "200");
    EXPECT_EQ(read(dir / "notes" / "new.txt"), "hello");
    EXPECT_EQ(said(peer::get_file(as("viewer"), "notes/new.txt")), "hello");
    EXPECT_EQ(said(peer::get_file(as("stranger"), "notes/new.txt")), "(none)");  // not published
    EXPECT_EQ(said(peer::get_file(as("stranger"), "notes/a.md")), "published");
    EXPECT_EQ(said(peer::get_file(as("member"), "private/p.txt")), "members only");
    EXPECT_EQ(said(peer::get_file(as("member"), "private/none.txt")), "(none)");
    // Readers that may not write change nothing.
    for (const char* who : {"viewer", "stranger"}) {
        auto refused = peer::put_file(as(who), "notes/b.md", std::nullopt, "overwritten");
        EXPECT_FALSE(refused && *refused == 200) << who;
        EXPECT_EQ(read(dir / "notes" / "b.md"), "not published") << who;
    }

    // In parts and the other forms, as the request line says them.
    const std::pair<std::string, Answer> forms[] = {
        {"GET /files/notes/new.txt?at=1&len=3", {200, "ell"}},
        {"GET /files/notes/new.txt?len=2&at=+3", {200, "lo"}},
        {"GET /files/notes/new.txt?dl=1", {200, "hello"}},
        {"PUT /files/notes/new.txt?new=1", {409, "there is already something called notes/new.txt"}},
    };
    for (const auto& [line, answer] : forms) EXPECT_EQ(as_member(line, "x"), answer) << line;
    EXPECT_EQ(as_member("POST /files/made").first, 200);
    EXPECT_TRUE(fs::is_directory(dir / "made"));

    // Above 4 MiB: up in three parts, down in three parts.
    const std::string big = pattern(9 * k_mib + 17);
    const fs::path local = temp() / "big.bin";
    std::ofstream(local, std::ios::binary) << big;
    const std::string h = blake3_hex(as_bytes(big));
    EXPECT_EQ(said(peer::put_parts(as("member"), "made/big.bin", std::nullopt, local, h, big.size())), "200");
    EXPECT_TRUE(read(dir / "made" / "big.bin") == big);
    const fs::path staging = temp() / "down.part";
    auto got = peer::get_parts(as("viewer"), "made/big.bin", big.size(), staging);
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE(read(staging) == big);

    EXPECT_EQ(said(peer::delete_file(as("member"), "made/big.bin", std::nullopt)), "200");
    EXPECT_FALSE(fs::exists(dir / "made" / "big.bin"));
}

TEST_F(FilesProgram, AnUploadBrokenOffGoesOnFromWhatTheDoorHas) {
    const std::string bytes = pattern(10 * k_mib + 5);
    const std::string h = blake3_hex(as_bytes(bytes));
    const std::string query = "&n=" + std::to_string(bytes.size()) + "&h=" + h;
    const std::string target = "PUT.PART /files/up.bin?at=";
    // The first part arrives; the second breaks off a quarter in.
    EXPECT_EQ(as_member(target + "0" + query, bytes.substr(0, 4 * k_mib)),
              Answer(202, R"({"have":4194304})"));
    broken_part(target + std::to_string(4 * k_mib) + query, bytes.substr(4 * k_mib, 4 * k_mib), k_mib);
    // The door kept only the whole part, and says so.
    EXPECT_EQ(as_member(target + std::to_string(bytes.size()) + query), Answer(202, R"({"have":4194304})"));
    EXPECT_FALSE(fs::exists(space_folder() / "up.bin"));

    const fs::path local = temp() / "up.bin";
    std::ofstream(local, std::ios::binary) << bytes;
    EXPECT_EQ(said(peer::put_parts(as("member"), "up.bin", std::nullopt, local, h, bytes.size())), "200");
    EXPECT_TRUE(read(space_folder() / "up.bin") == bytes);
}

// Many uploads in parts, four at a time: each part lands on whichever door
// thread is free, and without a bound on malloc's arenas every thread kept
// the buffers of the parts it took, so that the door's memory rose by tens
// of MiB a round and stayed there.
TEST_F(FilesProgram, ManyLargeUploadsKeepTheDoorsMemoryBounded) {
    constexpr std::size_t k_uploads = 40;
    constexpr std::size_t k_together = 4;
    constexpr std::size_t k_size = 8 * k_mib;
    std::string bytes = pattern(k_size);
    std::vector<std::string> hashes;
    for (std::size_t i = 0; i < k_uploads; ++i) {
        std::memcpy(bytes.data(), &i, sizeof i);  // each file its own, so each its own staging
        std::ofstream(temp() / ("up" + std::to_string(i)), std::ios::binary) << bytes;
        hashes.push_back(blake3_hex(as_bytes(bytes)));
    }
    const pid_t pid = daemon->pid();
    Figures f{"the door under " + std::to_string(k_uploads) + " uploads of 8 MiB", rss_kib(pid)};
    std::atomic<std::size_t> next{0};
    std::vector<std::string> failures(k_together);
    {
        RssPeak peak(pid);
        std::vector<std::thread> senders;
        for (std::size_t t = 0; t < k_together; ++t)
            senders.emplace_back([&, t] {
                for (std::size_t i; (i = next++) < k_uploads;) {
                    const std::string n = std::to_string(i);
                    auto put = peer::put_parts(as("member"), "up/" + n + ".bin", std::nullopt, temp() / ("up" + n),
                                               hashes[i], k_size);
                    if (!put || *put != 200) failures[t] += n + ": " + said(put) + "\n";
                }
            });
        for (auto& s : senders) s.join();
        f.peak = peak.stop();
    }
    for (const auto& failed : failures) EXPECT_EQ(failed, "") << daemon->err();
    f.after = falls_back(pid, f.idle);
    expect_bounded(f);
    EXPECT_EQ(blake3_hex(as_bytes(read(space_folder() / "up" / "39.bin"))), hashes.back());
}

TEST_F(FilesProgram, ConflictsOnTheBaseAndOnTheFileLog) {
    const std::string one = blake3_hex(as_bytes("one"));
    ASSERT_EQ(said(peer::put_file(as("member"), "c.txt", std::nullopt, "one")), "200");
    // A stale base conflicts; the current one passes.
    EXPECT_EQ(as_member("PUT /files/c.txt?base=" + blake3_hex(as_bytes("other")), "two"),
              Answer(409, "that file changed here since you last synced"));
    EXPECT_EQ(read(space_folder() / "c.txt"), "one");
    EXPECT_EQ(said(peer::put_file(as("member"), "c.txt", one, "two")), "200");
    EXPECT_EQ(read(space_folder() / "c.txt"), "two");

    // A session that has synced is held to the file log: a write that does
    // not name the logged hash as its base conflicts, whole or in parts.
    const std::string synced = token_of(member);
    ask("SYNC s:" + synced);
    const std::string two = blake3_hex(as_bytes("two"));
    const Answer changed{409, "that file changed here since you last synced"};
    EXPECT_EQ(ask("PUT /files/c.txt s:" + synced, "three"), changed);
    EXPECT_EQ(ask("PUT.PART /files/c.txt?at=0&n=5&h=" + blake3_hex(as_bytes("three")) + " s:" + synced, "three"),
              changed);
    EXPECT_EQ(read(space_folder() / "c.txt"), "two");
    EXPECT_EQ(ask("PUT /files/c.txt?base=" + two + " s:" + synced, "three").first, 200);
    EXPECT_EQ(read(space_folder() / "c.txt"), "three");
}

TEST_F(FilesProgram, HostileRequestsWriteNothingOutsideAndTheDoorGoesOnServing) {
    const std::string h = blake3_hex(as_bytes("abc"));
    const std::pair<std::string, std::uint16_t> cases[] = {
        {"PUT /files/../out.txt", 403},
        {"PUT /files/%2e%2e/out.txt", 403},
        {"PUT /files/..%2F..%2Fout.txt", 403},
        {"PUT /files/_meta/out.txt", 403},
        {"PUT /files/_MeTa./out.txt", 403},
        {"PUT /files/a%00b", 403},
        {"PUT /files/%zz", 400},
        {"PUT /files?x", 400},
        {"GET /files/../../etc/passwd", 403},
        {"GET /files/notes/a.md?at=x&len=1", 200},  // not a part: the whole file
        {"PUT.PART /files/p.txt?at=0&n=3&h=" + std::string(63, 'a'), 400},
        {"PUT.PART /files/p.txt?at=0&n=3&h=" + std::string(64, 'A'), 400},
        {"PUT.PART /files/p.txt?at=x&n=3&h=" + h, 400},
        {"PUT.PART /files/p.txt?at=5&n=3&h=" + h, 400},  // past the file's size: nothing written
        {"PUT.PART /files/p.txt?at=0&n=3&h=" + std::string(64, 'b'), 400},  // the hash does not match
    };
    for (const auto& [line, status] : cases) EXPECT_EQ(as_member(line, "abc").first, status) << line;
    for (const fs::path& outside : {temp() / "out.txt", folder() / "out.txt", folder() / "spaces" / "out.txt",
                                    space_folder() / "_meta" / "out.txt", space_folder() / "p.txt"})
        EXPECT_FALSE(fs::exists(outside)) << outside;
    EXPECT_EQ(said(peer::get_file(as("member"), "notes/a.md")), "published");
    EXPECT_EQ(said(peer::put_file(as("member"), "after.txt", std::nullopt, "still")), "200");
    EXPECT_EQ(read(space_folder() / "after.txt"), "still");
}

// Two programs on data roots of their own: the first keeps the copy whole
// and a folder its keeper's other device links in; the second keeps the
// copy on demand and knows the first as its keeper's other device
// ("planter") by a door row. Each started program is stopped by the test.
class FilesOnDemandProgram : public DoorProgram {
protected:
    void SetUp() override {
        DoorProgram::SetUp();
        keeper_role = roles::Role::collaborator;
    }
    void TearDown() override {
        if (second) stop(*second, two);
        if (first) stop(*first, one);
        DoorProgram::TearDown();
    }

    const fs::path one = temp() / "one";
    const fs::path two = temp() / "two";
    std::unique_ptr<Running> first;
    std::unique_ptr<Running> second;
};

TEST_F(FilesOnDemandProgram, ACopyKeptOnDemandFetchesKeepsAndForwards) {
    // Both profiles made; the second's keeper is known to the first.
    for (const fs::path& data : {one, two}) {
        fs::create_directories(data);
        auto made = start(data);
        stop(*made, data);
    }
    const auto keeper = vault::profile_did(folder(two));
    ASSERT_TRUE(keeper);
    // The second's keeper signs in with the key the profile made.
    const hail::SigningKey keeper_key = [&] {
        auto kept = vault::Vault::open(folder(two));
        EXPECT_TRUE(kept);
        if (!kept || !kept->first->seed()) return hail::SigningKey::generate();
        return kept->first->seed()->user_key();
    }();
    ASSERT_EQ(did(keeper_key), *keeper);
    plant(one);
    {
        auto rows = rows_of(one);
        ASSERT_TRUE(rows);
        ASSERT_TRUE(rows->put("owner:" + owner_did, "member/" + *keeper, R"({"role":"collaborator"})"));
        auto paths = door::shelf_paths(space_folder(one), door::Shelf{door::Shelf::Table{"big.large"}});
        ASSERT_TRUE(paths);
        auto table = store::Store::open_with(paths->log, paths->meta, "planter", store::Compaction::allowed);
        ASSERT_TRUE(table);
        ASSERT_TRUE(table->put("member:" + did(member), "a", R"({"v":1})"));
    }
    spill(space_folder(one) / "Linked" / "far.txt", "from the linker");
    first = start(one);

    plant(two, true);
    {
        auto rows = rows_of(two);
        ASSERT_TRUE(rows);
        space::DoorRow door_row;
        door_row.url = way(one);
        door_row.at = 1;
        ASSERT_TRUE(rows->put("member:" + *keeper, "door/" + *keeper + "#planter", door_row.to_text()));
        // Linked in by the keeper on the first program's device.
        ASSERT_TRUE(rows->put("member:" + *keeper, "link/Linked", R"({"dir":true,"bytes":0})"));
        // The file log knows the files the copy does not hold.
        auto paths = door::shelf_paths(space_folder(two), door::Shelf{door::Shelf::Table{"_files"}});
        ASSERT_TRUE(paths);
        auto log = store::Store::open_with(paths->log, paths->meta, "planter", store::Compaction::allowed);
        ASSERT_TRUE(log);
        for (const auto& [path, bytes] : {std::pair<std::string, std::string>{"notes/a.md", "published"},
                                          {"notes/b.md", "not published"},
                                          {"private/p.txt", "members only"}}) {
            const store::sync::FileOp op{blake3_hex(as_bytes(bytes)), bytes.size(), false, false};
            ASSERT_TRUE(log->put("member:" + *keeper, path, op.to_text()));
        }
    }
    second = start(two);
    peer::run_on(client.io);
    const std::string at_two = way(two);
    auto signed_in_two = [&](const hail::SigningKey& key) {
        auto token = peer::sign_in(at_two, address, cap, peer::Signer{did(key), std::nullopt, key});
        EXPECT_TRUE(token) << (token ? "" : token.error().message());
        return " s:" + (token ? *token : std::string());
    };
    const std::string as_member = signed_in_two(member);
    const std::string as_keeper = signed_in_two(keeper_key);
    auto ask_two = [&](const std::string& line) -> Answer {
        auto reply = peer::wt::request(at_two, address, cap, line, "");
        if (!reply) return {0, "no answer: " + reply.error().message()};
        return {reply->status, reply->body};
    };

    // A file the second does not hold, fetched from the first and kept.
    EXPECT_FALSE(fs::exists(space_folder(two) / "notes" / "a.md"));
    EXPECT_EQ(ask_two("GET /files/notes/a.md" + as_member), Answer(200, "published")) << second->err();
    EXPECT_EQ(ask_two("GET /files/private/p.txt" + as_member), Answer(200, "members only"));
    EXPECT_EQ(ask_two("GET /files/notes/none.md" + as_member), Answer(404, "not found"));  // not logged
    // A ".large" table is asked of the device that keeps it, for the
    // copy's keeper only.
    EXPECT_EQ(ask_two("KV.GET t/big.large/a" + as_member),
              Answer(503, "this table is kept on another device: open this space on a device that keeps it"));
    const Answer large = ask_two("KV.GET t/big.large/a" + as_keeper);
    EXPECT_EQ(large.first, 200) << large.second << second->err() << first->err();
    EXPECT_EQ(json::parse(large.second, nullptr, false).value("value", std::string()), R"({"v":1})") << large.second;
    // A linked-in folder is read and listed through its linker's device.
    EXPECT_EQ(ask_two("GET /files/Linked/far.txt" + as_member), Answer(200, "from the linker"));
    const Answer listed = ask_two("TREE Linked" + as_member);
    EXPECT_EQ(listed.first, 200) << listed.second;
    EXPECT_NE(listed.second.find("far.txt"), std::string::npos) << listed.second;

    // Kept in the background: it lands on the second's disk.
    const auto until = std::chrono::steady_clock::now() + k_patience;
    while (!fs::exists(space_folder(two) / "notes" / "a.md") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read(space_folder(two) / "notes" / "a.md"), "published");

    // With the first stopped, what was kept is still served; the rest is not.
    stop(*first, one);
    first.reset();
    EXPECT_EQ(ask_two("GET /files/notes/a.md" + as_member), Answer(200, "published"));
    EXPECT_EQ(ask_two("GET /files/notes/b.md" + as_member),
              Answer(503, "this device keeps no copy of it, and no device that does is answering"));
    EXPECT_EQ(ask_two("GET /files/Linked/far.txt" + as_member),
              Answer(503, "this is kept on another member's computer, which is not answering"));
}

}  // namespace
}  // namespace tarnwick::testing
