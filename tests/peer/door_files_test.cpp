// The door's file verbs over real QUIC, asked through this device's own
// client as a member, a viewer and a stranger: whole files and files in
// parts both ways, an upload resumed after it broke off, conflicts on
// `base`, and hostile requests that write nothing outside and leave the
// connection serving.

#include "peer/files.hpp"

#include <fstream>
#include <future>
#include <thread>

#include "peer/envelope.hpp"
#include "peer/streams.hpp"
#include "peer/verbs.hpp"
#include "real_door.hpp"
#include "store/staged_room.hpp"
#include "store/staging.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"

namespace tarnwick::peer::door_files_test {
namespace {

using namespace test;
using tarnwick::testing::key_of;
namespace fs = std::filesystem;

const std::string k_space = "spacefiles";

// Writes as the daemon does, beneath the space folder.
struct WritingDaemon : door::testing::FakeDaemon {
    fs::path folder;
    Result<ordered_json> keep_file(std::string_view, std::string_view path, std::string_view bytes,
                                   std::string_view) override {
        TRY(store::sync::write_file(folder, path, as_bytes(bytes)));
        return ordered_json{{"bytes", bytes.size()}, {"path", std::string(path)}};
    }
    Result<ordered_json> keep_staged(std::string_view, std::string_view path, const fs::path& staged,
                                     std::string_view, std::uint64_t n, std::string_view) override {
        TRY(store::sync::place_file(folder, path, staged));
        return ordered_json{{"path", std::string(path)}, {"bytes", n}};
    }
    Result<ordered_json> drop_file(std::string_view, std::string_view path, std::string_view) override {
        TRY(store::sync::remove_beneath(folder, path));
        return ordered_json{{"dropped", true}, {"path", std::string(path)}};
    }
};

// A read's body, "(none)" for a 404 and "(error)" for a failure.
std::string body(const PeerResult<std::optional<std::string>>& got) {
    if (!got) return "(error)";
    return got->value_or("(none)");
}
std::uint16_t status(const PeerResult<std::uint16_t>& got) { return got ? *got : 0; }
bool done(const PeerResult<bool>& got) { return got && *got; }

std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 13 + i / 4099) & 0xff);
    return out;
}

// The door's Env, counting what says how many parts were asked: each part
// sent, and each ask of what is staged, touches the staged file; each part
// read opens its file.
struct CountingEnv : tarnwick::testing::TickEnv {
    std::atomic<int> touches{0};
    std::atomic<int> opened_for_reading{0};
    Result<void> set_mtime(const fs::path& path, std::uint64_t ms) override {
        ++touches;
        return TickEnv::set_mtime(path, ms);
    }
    Result<std::unique_ptr<ReadableFile>> open_readable(const fs::path& path) override {
        ++opened_for_reading;
        return TickEnv::open_readable(path);
    }
};

class DoorFiles : public RealDoorTest {
protected:
    CountingEnv clock;
    std::shared_ptr<door::LiveSpace> live;
    std::shared_ptr<WritingDaemon> writer = std::make_shared<WritingDaemon>();
    fs::path folder;
    std::string way;
    std::map<std::string, std::string> token;
    const hail::CapabilityKey key = key_of(1);

    void SetUp() override {
        PeerTest::SetUp();
        folder = space_folder(k_space);
        writer->folder = folder;
        daemon = writer;
        auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "door");
        ASSERT_TRUE(rows);
        auto access = std::make_unique<door::Access>(
            space::Tier::open,
            roles::MemberList{{roles::Member{"did:dht:ed", roles::Role::collaborator, ""},
                               roles::Member{"did:dht:vi", roles::Role::viewer, ""}}},
            key, nullptr, clock);
        live = std::make_shared<door::LiveSpace>(k_space, "door", "did:dht:person", folder, space::Space{},
                                                 std::make_shared<door::RowStore>(std::move(*rows)),
                                                 std::move(access), daemon, key);
        token["member"] = live->access->new_device_session("did:dht:ed", "did:dht:ed", std::nullopt);
        token["viewer"] = live->access->new_device_session("did:dht:vi", "did:dht:vi", std::nullopt);
        token["stranger"] = "";
        serve(live);
        open_door();
        way = way_to("127.0.0.1", door->port(), k_space);
    }
    ~DoorFiles() override { shut(); }

    Door as(const std::string& who) { return Door{way, k_space, key, token.at(who)}; }
    Reply raw(const std::string& line, std::string_view body = {}) {
        auto got = envelope_within(way, k_space, key, line + " s:" + token["member"], body, k_envelope_secs);
        EXPECT_TRUE(got) << line;
        return got ? *got : Reply{};
    }
    std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // A member's request whose stream is reset half-way through its body,
    // once the door has taken some of it.
    void broken_off(const std::string& line, std::string_view body) {
        std::promise<void> reset;
        const std::string head = line + " s:" + token["member"] + "\n";
        wt::stream(way, k_space, key, false, [&](PeerResult<wt::RequestStream> rs) {
            EXPECT_TRUE(rs);
            if (!rs) return reset.set_value();
            auto held = std::make_shared<wt::RequestStream>(std::move(*rs));
            net::Stream s = held->stream;
            s.write(to_bytes(held->prefix + head + std::string(body.substr(0, body.size() / 2))),
                    [held, &reset](Result<void>) mutable {
                        held->stream.abort(0x10c);
                        reset.set_value();
                    });
        });
        reset.get_future().wait();
    }
    // A member's request on a thread of its own.
    std::future<Reply> raw_aside(const std::string& line, std::string body) {
        return std::async(std::launch::async, [this, line, body = std::move(body)] { return raw(line, body); });
    }
};

TEST_F(DoorFiles, EveryFormWholeAndInParts) {
    // Whole files, written by a member and read by each reader.
    ASSERT_EQ(status(put_file(as("member"), "notes/a.txt", std::nullopt, "hello")), 200);
    EXPECT_EQ(read(folder / "notes" / "a.txt"), "hello");
    EXPECT_EQ(body(get_file(as("viewer"), "notes/a.txt")), "hello");
    EXPECT_EQ(body(get_file(as("stranger"), "notes/a.txt")), "(none)");  // nothing published
    auto refused = put_file(as("viewer"), "notes/b.txt", std::nullopt, "no");
    EXPECT_FALSE(refused && *refused == 200);
    EXPECT_FALSE(fs::exists(folder / "notes" / "b.txt"));
    EXPECT_EQ(raw("GET /files/notes/a.txt?at=1&len=3"), (Reply{200, "ell"}));

    // A stale base conflicts; the current one passes.
    EXPECT_EQ(status(put_file(as("member"), "notes/a.txt", blake3_hex(as_bytes("other")), "new")), 409);
    EXPECT_EQ(status(put_file(as("member"), "notes/a.txt", blake3_hex(as_bytes("hello")), "new")), 200);

    // A file of three parts up, then down.
    const std::string big = pattern(9 * 1024 * 1024 + 17);
    const fs::path local = temp.path() / "big.bin";
    std::ofstream(local, std::ios::binary) << big;
    const std::string h = blake3_hex(as_bytes(big));
    EXPECT_EQ(status(put_parts(as("member"), "big.bin", std::nullopt, local, h, big.size())), 200);
    EXPECT_EQ(read(folder / "big.bin"), big);
    const fs::path staging = temp.path() / "down.part";
    EXPECT_TRUE(done(get_parts(as("viewer"), "big.bin", big.size(), staging)));
    EXPECT_EQ(read(staging), big);

    // An upload broken off after its first part goes on from there.
    const std::string again = pattern(5 * 1024 * 1024);
    const std::string h2 = blake3_hex(as_bytes(again));
    const std::string first = again.substr(0, 4 * 1024 * 1024);
    EXPECT_EQ(raw("PUT.PART /files/again.bin?at=0&n=" + std::to_string(again.size()) + "&h=" + h2, first).status, 202);
    std::ofstream(temp.path() / "again.bin", std::ios::binary) << again;
    EXPECT_EQ(status(put_parts(as("member"), "again.bin", std::nullopt, temp.path() / "again.bin", h2, again.size())), 200);
    EXPECT_EQ(read(folder / "again.bin"), again);

    // Deleted.
    EXPECT_EQ(status(delete_file(as("member"), "again.bin", std::nullopt)), 200);
    EXPECT_FALSE(fs::exists(folder / "again.bin"));
}

// Parts of one upload as senders send them: one at a time in order, a part
// ahead of the rest first (it lands at its offset at once), and a part
// broken off on the way with the next one already sent (that one lands, and
// the resumed upload sends only the part missing). A download resumed
// likewise asks only for the parts its staging file is missing.
TEST_F(DoorFiles, PartsLandAtTheirOffsetsAndAResumeSendsOnlyWhatIsMissing) {
    constexpr std::uint64_t part = 4 * 1024 * 1024;
    const std::string big = pattern(2 * part + 17);
    const std::string h = blake3_hex(as_bytes(big));
    const auto line = [&](const std::string& name, std::uint64_t at) {
        return "PUT.PART /files/" + name + "?at=" + std::to_string(at) + "&n=" + std::to_string(big.size()) + "&h=" + h;
    };
    const auto piece = [&](std::uint64_t n) { return big.substr(n * part, part); };
    const auto have = [](std::uint64_t n) { return Reply{202, R"({"have":)" + std::to_string(n) + "}"}; };
    const fs::path staged = *store::sync::writer_staging(folder, "member:did:dht:ed", h);

    // One at a time, as a sender that keeps one part in flight sends them.
    EXPECT_EQ(raw(line("one.bin", 0), piece(0)), have(part));
    ASSERT_TRUE(fs::exists(staged));
    EXPECT_EQ(raw(line("one.bin", part), piece(1)), have(2 * part));
    EXPECT_EQ(raw(line("one.bin", 2 * part), piece(2)).status, 200);
    EXPECT_EQ(read(folder / "one.bin"), big);
    EXPECT_FALSE(fs::exists(store::sync::ranges_record(staged))) << "placed, its record goes too";

    // The second part first: it lands at its offset, and the door says so.
    EXPECT_EQ(raw(line("two.bin", part), piece(1)),
              (Reply{202, R"({"have":0,"held":[[)" + std::to_string(part) + "," + std::to_string(2 * part) + "]]}"}));
    EXPECT_EQ(raw(line("two.bin", 0), piece(0)), have(2 * part));
    EXPECT_EQ(raw(line("two.bin", 2 * part), piece(2)).status, 200);
    EXPECT_EQ(read(folder / "two.bin"), big);

    // A part that would end past the file's size lands nowhere.
    EXPECT_EQ(raw(line("over.bin", 2 * part + 1), piece(2)).status, 400);

    // The second part broken off on the way, the third already sent.
    EXPECT_EQ(raw(line("three.bin", 0), piece(0)), have(part));
    broken_off(line("three.bin", part), piece(1));
    EXPECT_EQ(raw(line("three.bin", 2 * part), piece(2)),
              (Reply{202, R"({"have":)" + std::to_string(part) + R"(,"held":[[)" + std::to_string(2 * part) + "," +
                              std::to_string(big.size()) + "]]}"}));
    EXPECT_EQ(*store::sync::held_ranges(staged),
              store::sync::Ranges({{0, part}, {2 * part, big.size()}}));
    // The sender goes on with what the door is missing: one ask of what it
    // holds, then the one part (each touches the staged file).
    const fs::path local = temp.path() / "three.bin";
    std::ofstream(local, std::ios::binary) << big;
    clock.touches = 0;
    EXPECT_EQ(status(put_parts(as("member"), "three.bin", std::nullopt, local, h, big.size())), 200);
    EXPECT_EQ(clock.touches.load(), 2);
    EXPECT_EQ(read(folder / "three.bin"), big);

    // Down: a staging file holding the middle part asks for the other two.
    const fs::path down = temp.path() / "down.part";
    ASSERT_TRUE(store::sync::stage_part(down, part, as_bytes(piece(1))));
    clock.opened_for_reading = 0;
    EXPECT_TRUE(done(get_parts(as("viewer"), "three.bin", big.size(), down)));
    EXPECT_EQ(clock.opened_for_reading.load(), 2);
    EXPECT_EQ(read(down), big);
}

TEST_F(DoorFiles, HostileRequestsWriteNothingOutsideAndTheConnectionGoesOn) {
    ASSERT_EQ(status(put_file(as("member"), "in.txt", std::nullopt, "in")), 200);
    const std::string h = blake3_hex(as_bytes("abc"));
    const std::pair<std::string, std::uint16_t> cases[] = {
        {"PUT /files/../out.txt", 403},
        {"PUT /files/%2e%2e/out.txt", 403},
        {"PUT /files/_meta/out.txt", 403},
        {"PUT /files/_MeTa./out.txt", 403},
        {"PUT /files/a%00b", 403},
        {"PUT /files/%zz", 400},
        {"PUT /files?x", 400},
        {"GET /files/../../etc/passwd", 403},
        {"PUT.PART /files/p.txt?at=0&n=3&h=" + std::string(63, 'a'), 400},
        {"PUT.PART /files/p.txt?at=x&n=3&h=" + h, 400},
        {"PUT.PART /files/p.txt?at=5&n=3&h=" + h, 400},   // past the file's size: nothing written
        {"PUT.PART /files/p.txt?at=0&n=3&h=" + std::string(64, 'b'), 400},  // the hash does not match
    };
    for (const auto& [line, status] : cases) EXPECT_EQ(raw(line, "abc").status, status) << line;
    EXPECT_FALSE(fs::exists(temp.path() / "out.txt"));
    EXPECT_FALSE(fs::exists(folder / "_meta" / "out.txt"));
    EXPECT_FALSE(fs::exists(folder / "p.txt"));
    EXPECT_FALSE(fs::exists(*store::sync::staging(folder, std::string(64, 'b'))));
    EXPECT_EQ(body(get_file(as("member"), "in.txt")), "in");
}

}  // namespace
}  // namespace tarnwick::peer::door_files_test
