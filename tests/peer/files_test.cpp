// Files in parts against a scripted door that keeps a file in memory: a
// download resumed from its staging file after a broken part, an upload
// resumed from what the door holds, the 4 MiB boundary of sending whole,
// and the doors that would keep an upload going for ever.

#include "peer/files.hpp"

#include <algorithm>
#include <future>
#include <map>
#include <thread>

#include "peer_test_util.hpp"
#include "temp_folder.hpp"
#include "util/blake3.hpp"

namespace tarnwick::peer::files_test {
namespace {

using namespace test;
using tarnwick::testing::key_of;
using tarnwick::testing::slurp;
using tarnwick::testing::spill;

constexpr std::uint64_t k_mib4 = 4 * 1024 * 1024;

// A number after "<name>=" in the request line, up to "&" or " ".
std::uint64_t number_of(const std::string& line, const std::string& name) {
    const auto at = line.find(name + "=");
    if (at == std::string::npos) return 0;
    return std::stoull(line.substr(at + name.size() + 1));
}

std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
    return out;
}

class Parts : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        door.script([this](const std::string&, const std::string& request) -> ScriptedDoor::Answer {
            if (request.starts_with("HELLO o:")) return {reply(200, "{}")};
            const std::string line = request.substr(0, request.find('\n'));
            const std::string body = request.substr(line.size() + 1);
            std::lock_guard lock(mutex);
            lines.push_back(line);
            if (planted) {
                auto answer = planted(line);
                if (answer) return {*answer};
            }
            if (line.starts_with("GET ")) {
                const auto at = number_of(line, "at"), len = number_of(line, "len");
                if (at >= served.size()) return {reply(404, "no such part")};
                return {reply(200, served.substr(at, len))};
            }
            if (line.starts_with("PUT.PART ")) {
                const auto at = number_of(line, "at"), n = number_of(line, "n");
                if (at != n && at == held.size()) held += body;
                if (held.size() == n) return {reply(200, "")};
                return {reply(202, R"({"have":)" + std::to_string(held.size()) + "}")};
            }
            if (line.starts_with("PUT ")) {
                held = body;
                return {reply(200, "")};
            }
            return {reply(400, "bad request")};
        });
    }
    std::vector<std::string> lines_seen() {
        std::lock_guard lock(mutex);
        return lines;
    }
    std::vector<std::uint64_t> offsets() {
        std::vector<std::uint64_t> out;
        for (const auto& line : lines_seen()) out.push_back(number_of(line, "at"));
        return out;
    }
    // A file under the test's folder with these bytes, its hash.
    std::string local_file(const std::string& bytes) {
        spill(local, bytes);
        return blake3_hex(as_bytes(bytes));
    }

    tarnwick::testing::TempFolder temp;
    const std::filesystem::path local = temp.path() / "local.bin";
    const std::filesystem::path staging = temp.path() / "staged" / "file";
    ScriptedDoor door{io(), "127.0.0.1", {"space"}};
    const std::string way = door.way("127.0.0.1", "space");
    const std::string address = "space";
    const hail::CapabilityKey key = key_of(1);
    const std::string token = "tok";
    const Door at{way, address, key, token};

    std::mutex mutex;
    std::string served;  // what GET serves
    std::string held;    // what PUT and PUT.PART left
    std::vector<std::string> lines;
    std::function<std::optional<std::string>(const std::string& line)> planted;
};

// Parts go several at once, each staged at its offset as it comes; the one
// that broke off leaves a gap, and the download resumed asks for it alone.
TEST_F(Parts, ADownloadResumesWithOnlyThePartsItsStagingFileIsMissing) {
    served = pattern(2 * k_mib4 + 5);
    std::filesystem::create_directories(staging.parent_path());
    const std::string middle = "GET /files/big%20file?at=4194304&len=4194304 s:tok";
    bool broke = false;
    planted = [&](const std::string& line) -> std::optional<std::string> {
        if (line == middle && !broke) {
            broke = true;
            return reply(503, "the door went away");
        }
        return std::nullopt;
    };
    auto broken = get_parts(at, "big file", served.size(), staging);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "503: the door went away");
    EXPECT_EQ(*store::sync::held_ranges(staging),
              store::sync::Ranges({{0, k_mib4}, {2 * k_mib4, 2 * k_mib4 + 5}}));
    auto asked = lines_seen();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"GET /files/big%20file?at=0&len=4194304 s:tok", middle,
                                               "GET /files/big%20file?at=8388608&len=5 s:tok"}));

    auto done = get_parts(at, "big file", served.size(), staging);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(*done);
    EXPECT_EQ(slurp(staging), served);
    const auto seen = lines_seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3], middle);
}

TEST_F(Parts, DownloadAnswersThatStopIt) {
    served = pattern(100);
    std::filesystem::create_directories(staging.parent_path());
    // The door no longer has it: not complete, not an error.
    planted = [](const std::string&) -> std::optional<std::string> { return reply(404, "gone"); };
    auto gone = get_parts(at, "f", 100, staging);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    // An empty part would never move on.
    planted = [](const std::string&) -> std::optional<std::string> { return reply(200, ""); };
    auto empty = get_parts(at, "f", 100, staging);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "200: the door's answer was empty");
    // A staging file already whole asks nothing.
    planted = nullptr;
    spill(staging, served);
    const auto before = lines_seen().size();
    auto whole = get_parts(at, "f", 100, staging);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(*whole);
    EXPECT_EQ(lines_seen().size(), before);
}

// A door that answers junk in the middle of a download: the step fails,
// the good bytes staged before stay as they were (nothing of the junk is
// staged), and a sound answer later goes on from there.
TEST_F(Parts, JunkMidDownloadLeavesTheStagedBytesAsTheyWere) {
    served = pattern(k_mib4 + 5);
    std::filesystem::create_directories(staging.parent_path());
    struct Case {
        const char* what;
        std::string answer;
        std::string error;
    };
    const Case cases[] = {
        {"no head line", "junk without a newline", "the door answered nothing"},
        {"a head that is not a status", "junk\nhello", "0: hello"},
        {"a failure status", reply(500, "inner trouble"), "500: inner trouble"},
        {"more than the part", reply(200, served.substr(k_mib4) + "x"), "f: the door sent 6 bytes for a part of 5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        planted = [&](const std::string& line) -> std::optional<std::string> {
            if (number_of(line, "at") == k_mib4) return c.answer;
            return std::nullopt;
        };
        auto r = get_parts(at, "f", served.size(), staging);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_EQ(slurp(staging), served.substr(0, k_mib4));
    }
    planted = nullptr;
    const auto before = lines_seen().size();
    auto done = get_parts(at, "f", served.size(), staging);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(*done);
    EXPECT_EQ(slurp(staging), served);
    EXPECT_EQ(lines_seen().size(), before + 1);  // only the last part was asked again
}

TEST_F(Parts, AnUploadResumesFromWhatTheDoorHas) {
    const std::string bytes = pattern(2 * k_mib4 + 9);
    const std::string hash = local_file(bytes);
    held = bytes.substr(0, k_mib4);  // a broken upload left the first part
    auto sent = put_parts(at, "dir/big", "b4s3", local, hash, bytes.size());
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, 200);
    EXPECT_EQ(held, bytes);
    // The parts go side by side, so they may come in either order; the
    // part the door had is never sent again.
    const auto sent_at = offsets();
    ASSERT_GE(sent_at.size(), 3u);
    EXPECT_EQ(sent_at[0], bytes.size());
    for (std::size_t i = 1; i < sent_at.size(); ++i) EXPECT_GE(sent_at[i], k_mib4) << i;
    EXPECT_EQ(std::count(sent_at.begin(), sent_at.end(), k_mib4), 1);
    EXPECT_EQ(lines_seen()[0], "PUT.PART /files/dir/big?at=" + std::to_string(bytes.size()) + "&n=" +
                                   std::to_string(bytes.size()) + "&h=" + hash + "&base=b4s3 s:tok");
}

// The sender keeps several parts in flight (all sent before any answer),
// and a door that takes parts one at a time, in order, refuses one that
// came ahead of its end: the sender lets the rest land, then goes on one
// part at a time from what the door has, and the door gets the file.
TEST_F(Parts, OverlappingPartsReachADoorThatTakesThemOneAtATime) {
    const std::uint64_t count = k_parts_in_flight + 3;  // parts, the last of 3 bytes
    const std::string bytes = pattern((count - 1) * k_mib4 + 3);
    const std::string hash = local_file(bytes);
    int parts = 0;
    door.script([&](const std::string&, const std::string& request) -> ScriptedDoor::Answer {
        if (request.starts_with("HELLO o:")) return {reply(200, "{}")};
        const std::string line = request.substr(0, request.find('\n'));
        const std::string body = request.substr(line.size() + 1);
        std::lock_guard lock(mutex);
        lines.push_back(line);
        const auto at = number_of(line, "at"), n = number_of(line, "n");
        const bool ask = at == n;
        // The second part overtook the first on the way, as far as this door knows.
        const bool take = !ask && at == held.size() && !(at == k_mib4 && parts < static_cast<int>(k_parts_in_flight));
        if (take) held += body;
        if (!ask) ++parts;
        const std::string answer =
            held.size() == n ? reply(200, "") : reply(202, R"({"have":)" + std::to_string(held.size()) + "}");
        return {answer, !ask && parts <= static_cast<int>(k_parts_in_flight)};
    });
    auto sent = std::async(std::launch::async, [&] { return put_parts(at, "f", std::nullopt, local, hash, bytes.size()); });
    door.wait_held(k_parts_in_flight);
    door.release();
    const auto status = sent.get();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status, 200);
    EXPECT_EQ(held, bytes);
    // The parts held, and the one sent when the first was answered (taken);
    // then, after the part not taken, every part from there one at a time.
    const auto at_parts = [](std::uint64_t from, std::uint64_t to) {
        std::vector<std::uint64_t> out;
        for (std::uint64_t i = from; i < to; ++i) out.push_back(i * k_mib4);
        return out;
    };
    auto sent_at = offsets();
    const auto side_by_side = static_cast<std::ptrdiff_t>(k_parts_in_flight + 1);
    ASSERT_EQ(sent_at.size(), 1 + k_parts_in_flight + 1 + (count - 1)) << ::testing::PrintToString(lines_seen());
    EXPECT_EQ(sent_at[0], bytes.size());
    std::sort(sent_at.begin() + 1, sent_at.begin() + 1 + side_by_side);
    EXPECT_EQ(std::vector<std::uint64_t>(sent_at.begin() + 1, sent_at.begin() + 1 + side_by_side),
              at_parts(0, k_parts_in_flight + 1));
    EXPECT_EQ(std::vector<std::uint64_t>(sent_at.begin() + 1 + side_by_side, sent_at.end()), at_parts(1, count));
}

// Two uploads side by side: the first keeps its parts in flight, and the
// second's first part waits for one of them to be answered, since a door
// reads only so much of a connection at once; both get their files.
TEST_F(Parts, UploadsSideBySideShareThePartsInFlight) {
    const std::string bytes = pattern(5 * k_mib4 + 3);
    const std::string hash = local_file(bytes);
    std::map<std::string, std::string> kept;  // by path
    std::size_t parts = 0;
    const std::size_t held_back = k_parts_in_flight;
    door.script([&](const std::string&, const std::string& request) -> ScriptedDoor::Answer {
        if (request.starts_with("HELLO o:")) return {reply(200, "{}")};
        const std::string line = request.substr(0, request.find('\n'));
        const std::string body = request.substr(line.size() + 1);
        const std::string path = line.substr(0, line.find('?'));
        std::lock_guard lock(mutex);
        const auto at = number_of(line, "at"), n = number_of(line, "n");
        const bool ask = at == n;
        std::string& file = kept[path];
        if (!ask && at == file.size()) file += body;
        if (!ask) ++parts;
        const std::string answer =
            file.size() == n ? reply(200, "") : reply(202, R"({"have":)" + std::to_string(file.size()) + "}");
        return {answer, !ask && parts <= held_back};
    });
    auto first = std::async(std::launch::async, [&] { return put_parts(at, "a", std::nullopt, local, hash, bytes.size()); });
    door.wait_held(k_parts_in_flight);
    auto second = std::async(std::launch::async, [&] { return put_parts(at, "b", std::nullopt, local, hash, bytes.size()); });
    // No answer has left the door, so the second has sent nothing more than
    // its first ask of what the door has (a part would be answered at once).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(parts, held_back);
        EXPECT_EQ(kept["PUT.PART /files/b"], "");
    }
    door.release();
    for (auto* upload : {&first, &second}) {
        const auto status = upload->get();
        ASSERT_TRUE(status) << status.error().message();
        EXPECT_EQ(*status, 200);
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(kept["PUT.PART /files/a"], bytes);
    EXPECT_EQ(kept["PUT.PART /files/b"], bytes);
}

TEST_F(Parts, WholeUpToFourMebibytes) {
    for (const std::uint64_t size : {k_mib4, k_mib4 + 1}) {
        {
            std::lock_guard lock(mutex);
            lines.clear();
            held.clear();
        }
        const std::string bytes = pattern(size);
        auto sent = put_any(at, "f", std::nullopt, local, local_file(bytes), size);
        ASSERT_TRUE(sent) << sent.error().message();
        EXPECT_EQ(*sent, 200);
        EXPECT_EQ(held, bytes);
        const auto seen = lines_seen();
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0].starts_with("PUT /files/f s:tok"), size == k_mib4) << size;
        EXPECT_EQ(seen[0].starts_with("PUT.PART "), size > k_mib4) << size;
    }
    // A file that changed since it was listed is not sent.
    const std::string hash = local_file("old");
    spill(local, "new");
    const auto before = lines_seen().size();
    auto changed = put_any(at, "f", std::nullopt, local, hash, 3);
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, 0);
    EXPECT_EQ(lines_seen().size(), before);
}

TEST_F(Parts, UploadAnswersThatEndIt) {
    const std::string bytes = pattern(k_mib4 + 10);
    const std::string hash = local_file(bytes);
    struct Case {
        const char* name;
        std::function<std::optional<std::string>(const std::string&)> door;
        std::variant<int, std::string> outcome;  // a status, or an error's text
    };
    const std::string size = std::to_string(bytes.size());
    const Case cases[] = {
        {"takes no parts", [](const std::string&) { return reply(400, "no parts"); }, 400},
        {"a conflict", [](const std::string&) { return reply(409, "changed"); }, 409},
        {"holds it whole", [](const std::string&) { return reply(202, R"({"have":)" + std::to_string(k_mib4 + 10) + "}"); },
         "f changed while it was sent"},
        {"asks for the same part again",
         [](const std::string&) { return reply(202, R"({"have":0})"); },
         "f: the door asked again for the part at 0 it was just sent"},
        {"answers no JSON", [](const std::string&) { return reply(202, "later"); }, ""},
        {"refuses", [](const std::string&) { return reply(403, "no"); }, "403: no"},
    };
    for (const auto& c : cases) {
        planted = c.door;
        auto sent = put_parts(at, "f", std::nullopt, local, hash, bytes.size());
        if (const auto* status = std::get_if<int>(&c.outcome)) {
            ASSERT_TRUE(sent) << c.name;
            EXPECT_EQ(*sent, *status) << c.name;
        } else {
            ASSERT_FALSE(sent) << c.name;
            if (!std::get<std::string>(c.outcome).empty()) {
                EXPECT_EQ(sent.error().message(), std::get<std::string>(c.outcome)) << c.name;
            }
        }
    }
    // The hash goes on the line unescaped, so it may hold nothing that breaks it.
    planted = nullptr;
    EXPECT_FALSE(put_parts(at, "f", std::nullopt, local, "h h", bytes.size()));
}

}  // namespace
}  // namespace tarnwick::peer
