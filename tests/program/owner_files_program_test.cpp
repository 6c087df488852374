// A space's files through the owner API of the real program, asked with
// curl after signing in with a code from `tarnwick code`: files written and
// removed, levels listed, rows read; the long poll woken by a write and not
// by a refusal or a read; the file route's body limit over the wire; a large
// body staged as it arrives, landing as one read whole, and one cut short
// leaving nothing, with the program's peak memory checked; and a
// file written through A's owner API reaching B's copy by the programs'
// own touch and push.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "owner_api.hpp"
#include "program_fixture.hpp"
#include "shell.hpp"
#include "two_daemons.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::owner_files_program_test {
namespace {

namespace fs = std::filesystem;

class OwnerFilesProgram : public ProgramTest {
protected:
    OwnerFilesProgram() : ProgramTest("0707070707070707070707070707070707070707070707070707070707070707") {}
    void SetUp() override {
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
        daemon = start();
        base = web_base(*daemon);
        ASSERT_FALSE(base.empty()) << daemon->out();
        token = owner_token(base, env());
        ASSERT_FALSE(token.empty());
        home = home_address();
        ASSERT_EQ(home.size(), 52u);
    }
    void TearDown() override {
        if (daemon) stop(*daemon);
        ProgramTest::TearDown();
    }
    // "<body> <status>" of one owner request; `args` go before the address.
    std::string owner(const std::string& args, const std::string& under_space) {
        return curl("--path-as-is -H 'Authorization: Bearer " + token + "' " + args + " '" + base +
                    "/owner/api/spaces/" + home + under_space + "'");
    }
    std::uint64_t seq_now() {
        const std::string now = curl("-H 'Authorization: Bearer " + token + "' '" + base + "/owner/api/events?wait=0'");
        std::smatch m;
        EXPECT_TRUE(std::regex_search(now, m, std::regex("\"seq\":([0-9]+)"))) << now;
        return m.empty() ? 0 : std::stoull(m[1]);
    }
    fs::path home_folder() const {
        for (const auto& [found, record] : space::all(folder(), Env::system()))
            if (record.home) return found;
        return {};
    }

    std::unique_ptr<Running> daemon;
    std::string base;
    std::string token;
    std::string home;
};

TEST_F(OwnerFilesProgram, FilesLevelsAndRowsOverTheWire) {
    EXPECT_EQ(owner("-X PUT --data-binary 'hello'", "/files/notes/today.md"), R"({"bytes":5,"path":"notes/today.md"} 200)");
    EXPECT_EQ(slurp(home_folder() / "notes" / "today.md"), "hello");
    EXPECT_EQ(owner("-X PUT --data-binary 'x'", "/files/a/./b%2Fc.txt"), R"({"bytes":1,"path":"a/b/c.txt"} 200)");

    const std::string root = owner("", "/level");
    ASSERT_TRUE(root.ends_with(" 200")) << root;
    const json listed = json::parse(root.substr(0, root.size() - 4), nullptr, false);
    ASSERT_TRUE(listed.is_array()) << root;
    std::vector<std::string> names;
    for (const auto& entry : listed) names.push_back(entry.value("name", "?"));
    EXPECT_NE(std::find(names.begin(), names.end(), "notes"), names.end()) << root;
    EXPECT_NE(std::find(names.begin(), names.end(), "a"), names.end()) << root;
    const std::string notes = owner("", "/level/notes");
    EXPECT_TRUE(notes.starts_with(R"([{"name":"today.md","kind":"own","dir":false,"bytes":5,"missing":false,"published":false)"))
        << notes;
    EXPECT_EQ(owner("", "/level/nowhere"), "[] 200");
    EXPECT_EQ(owner("", "/level/a/../b"), "bad path 400");

    // Hostile paths, as a client that does not tidy them sends them.
    for (const char* raw : {"/files/../x", "/files/%2e%2e/x", "/files/x%00y", "/files/_META./x", "/files/%2F..%2F..%2Fx"})
        EXPECT_EQ(owner("-X PUT --data-binary 'evil'", raw), "bad path 400") << raw;
    EXPECT_EQ(owner("-X PUT --data-binary 'evil'", "/files/%ZZ"), "that path has a % that names no character 400");
    EXPECT_FALSE(fs::exists(temp() / "x"));
    EXPECT_FALSE(fs::exists(home_folder().parent_path() / "x"));

    EXPECT_EQ(owner("-X DELETE", "/files/notes/today.md"), R"({"dropped":true,"path":"notes/today.md"} 200)");
    EXPECT_FALSE(fs::exists(home_folder() / "notes" / "today.md"));
    EXPECT_TRUE(owner("-X DELETE", "/files/notes/today.md").starts_with("nothing at "));

    // The home's rows: its files are a table of their own, not in the log.
    const std::string rows = owner("", "/kv?prefix=settings/");
    ASSERT_TRUE(rows.ends_with(" 200")) << rows;
    EXPECT_TRUE(json::parse(rows.substr(0, rows.size() - 4), nullptr, false).is_array()) << rows;
    const std::string files = owner("", "/kv?prefix=t/_files/");
    EXPECT_NE(files.find(R"("key":"t/_files/a/b/c.txt")"), std::string::npos) << files;
    EXPECT_EQ(owner("", "/kv?prefix=a&prefix=b"), "the query gives `prefix` more than once 400");
}

TEST_F(OwnerFilesProgram, LongPollWakesForWritesOnly) {
    const FeedAsk feed = [&](const std::string& query) {
        return curl("-H 'Authorization: Bearer " + token + "' '" + base + "/owner/api/" + query + "'");
    };
    bool reads_told = false;
    const FeedWake woke = wake_on(feed, [&](int round) {
        const std::uint64_t before = seq_now();
        EXPECT_TRUE(owner("-X DELETE", "/files/never.txt").starts_with("nothing at "));
        EXPECT_TRUE(owner("", "/level").ends_with(" 200"));
        EXPECT_TRUE(owner("", "/kv").ends_with(" 200"));
        reads_told = seq_now() != before;
        const std::string name = "woke-" + std::to_string(round) + ".txt";
        EXPECT_EQ(owner("-X PUT --data-binary 'w'", "/files/" + name), R"({"bytes":1,"path":")" + name + R"("} 200)");
    });
    EXPECT_EQ(woke.topic, "spaces") << woke.answer;
    EXPECT_FALSE(reads_told) << "the refusal or the reads told the feed";
}

// The route takes 64 MiB and refuses one byte more with 413 before the
// handler runs, whether or not the client waits for leave to send.
TEST_F(OwnerFilesProgram, TheFileRouteTakes64MiBAndNoMore) {
    constexpr std::size_t k_limit = 67'108'864;
    const fs::path body = temp() / "body";
    const auto put = [&](std::size_t bytes, const std::string& expect, const std::string& name) {
        spill(body, std::string(bytes, 'x'));
        return owner("-X PUT -H 'Expect: " + expect + "' --data-binary @" + body.string(), "/files/" + name);
    };
    for (const std::string expect : {"", "100-continue"}) {
        const std::string name = "big" + std::string(expect.empty() ? "" : "-continue");
        EXPECT_EQ(put(k_limit, expect, name), R"({"bytes":67108864,"path":")" + name + R"("} 200)") << expect;
        EXPECT_EQ(fs::file_size(home_folder() / name), k_limit);
        EXPECT_TRUE(put(k_limit + 1, expect, name + "-over").ends_with(" 413")) << expect;
        EXPECT_FALSE(fs::exists(home_folder() / (name + "-over"))) << expect;
    }
    fs::remove(body);
}

// A file over the size the route stages at: written to staging as it
// arrives, it lands as the same bytes with the same answer as a file under
// that size read whole, a new file or over one that stands; nothing stays
// in staging after. A body cut short places nothing and leaves nothing.
TEST_F(OwnerFilesProgram, LargeBodiesLandAsWholeOnes) {
    const fs::path body = temp() / "body";
    const auto bytes_of = [](std::size_t n, char seed) {
        std::string out(n, '\0');
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(static_cast<unsigned char>(seed) + i * 131 % 251);
        return out;
    };
    const auto staged_files = [&] {
        std::size_t n = 0;
        std::error_code ec;
        const fs::path parts = home_folder() / "_meta" / "sync" / "parts";
        if (fs::exists(parts, ec))
            for (const auto& entry : fs::recursive_directory_iterator(parts, ec))
                if (entry.is_regular_file()) ++n;
        return n;
    };
    constexpr std::size_t k_over = 1024 * 1024;
    struct Case {
        std::string name;
        std::size_t bytes;
    };
    const std::vector<Case> cases = {{"small.bin", 1000}, {"at.bin", k_over}, {"just-over.bin", k_over + 1},
                                     {"large.bin", 5 * k_over + 17}, {"small.bin", 3 * k_over}, {"large.bin", 10}};
    char seed = 'a';
    for (const auto& c : cases) {
        const std::string bytes = bytes_of(c.bytes, seed++);
        spill(body, bytes);
        EXPECT_EQ(owner("-X PUT --data-binary @" + body.string(), "/files/sub/" + c.name),
                  R"({"bytes":)" + std::to_string(c.bytes) + R"(,"path":"sub/)" + c.name + R"("} 200)")
            << c.name << " " << c.bytes;
        EXPECT_TRUE(slurp(home_folder() / "sub" / c.name) == bytes) << c.name << " " << c.bytes;
        EXPECT_EQ(staged_files(), 0u) << c.name;
    }
    // Without a sign-in, a large body is refused as a small one is.
    const auto unsigned_put = [&](std::size_t n) {
        spill(body, std::string(n, 'u'));
        return curl("-X PUT --data-binary @" + body.string() + " '" + base + "/owner/api/spaces/" + home +
                    "/files/unsigned.bin'");
    };
    const std::string small_refusal = unsigned_put(10);
    EXPECT_TRUE(small_refusal.ends_with(" 401")) << small_refusal;
    EXPECT_EQ(unsigned_put(3 * k_over), small_refusal);
    EXPECT_FALSE(fs::exists(home_folder() / "unsigned.bin"));
    EXPECT_EQ(staged_files(), 0u);

    // Each is a file of the space, with its row: listed at its level.
    const std::string level = owner("", "/level/sub");
    EXPECT_NE(level.find("\"just-over.bin\""), std::string::npos) << level;

    // 8 MiB announced, 3 MiB sent, then the connection closes.
    const auto colon = base.rfind(':');
    const int port = std::stoi(base.substr(colon + 1));
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(socket, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(socket, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    std::string sent = "PUT /owner/api/spaces/" + home + "/files/cut.bin HTTP/1.1\r\nHost: " + base.substr(7) +
                       "\r\nAuthorization: Bearer " + token + "\r\nContent-Length: " + std::to_string(8 * k_over) +
                       "\r\n\r\n" + bytes_of(3 * k_over, 'c');
    for (std::size_t done = 0; done < sent.size();) {
        const ssize_t n = ::send(socket, sent.data() + done, sent.size() - done, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
    // The program has begun staging it before the cut.
    const auto began = std::chrono::steady_clock::now();
    while (staged_files() == 0 && std::chrono::steady_clock::now() - began < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(staged_files(), 1u);
    ::close(socket);
    while (staged_files() != 0 && std::chrono::steady_clock::now() - began < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(staged_files(), 0u);
    // The next request is answered, and the cut file is nowhere.
    EXPECT_TRUE(owner("", "/level").ends_with(" 200"));
    EXPECT_FALSE(fs::exists(home_folder() / "cut.bin"));
    fs::remove(body);
}

// The largest body the route takes, many times the staging size, raises the
// program's peak memory by little more than one piece read at a time: it is
// never held whole.
TEST_F(OwnerFilesProgram, LargeBodiesAreNotHeld) {
    const auto peak_kib = [&] {
        std::ifstream in("/proc/" + std::to_string(daemon->pid()) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
        return 0ull;
    };
    const fs::path body = temp() / "body";
    spill(body, std::string(4096, 'w'));
    ASSERT_TRUE(owner("-X PUT --data-binary @" + body.string(), "/files/warm.bin").ends_with(" 200"));
    const auto before = peak_kib();
    ASSERT_GT(before, 0u);
    constexpr std::size_t k_limit = 67'108'864;
    spill(body, std::string(k_limit, 'x'));
    EXPECT_EQ(owner("-X PUT --data-binary @" + body.string(), "/files/big.bin"),
              R"({"bytes":67108864,"path":"big.bin"} 200)");
    EXPECT_EQ(fs::file_size(home_folder() / "big.bin"), k_limit);
    const auto after = peak_kib();
    // Held whole, the body alone would raise it by 65,536 KiB.
    EXPECT_LT(after - before, 16u * 1024) << before << " KiB before, " << after << " KiB after";
    fs::remove(body);
}

class OwnerFilesTwoPrograms : public TwoDaemons {};

TEST_F(OwnerFilesTwoPrograms, AFileReachesTheCopy) {
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(pair_and_open());
    const std::string at_a = web_base(*a.running);
    const std::string at_b = web_base(*b.running);
    ASSERT_FALSE(at_a.empty() || at_b.empty());
    const std::string token_a = owner_token(at_a, env(a));
    const std::string token_b = owner_token(at_b, env(b));
    ASSERT_FALSE(token_a.empty() || token_b.empty());

    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes += static_cast<char>('a' + i % 26);
    const fs::path body = temp() / "body";
    spill(body, bytes);
    EXPECT_EQ(curl("-X PUT -H 'Authorization: Bearer " + token_a + "' --data-binary @" + body.string() + " '" + at_a +
                   "/owner/api/spaces/" + address + "/files/from-a/hello.txt'"),
              R"({"bytes":3000,"path":"from-a/hello.txt"} 200)");

    // No exchange is asked for: the write's touch and push carry it.
    const fs::path landed = copy / "from-a" / "hello.txt";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90) + k_patience;
    while (slurp(landed) != bytes && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(slurp(landed), bytes) << a.running->err() << "\n---\n" << b.running->err();

    const std::string listed = curl("-H 'Authorization: Bearer " + token_b + "' '" + at_b + "/owner/api/spaces/" +
                                    address + "/level/from-a'");
    ASSERT_TRUE(listed.ends_with(" 200")) << listed;
    const json entries = json::parse(listed.substr(0, listed.size() - 4), nullptr, false);
    ASSERT_TRUE(entries.is_array() && entries.size() == 1u) << listed;
    EXPECT_EQ(entries[0]["name"], "hello.txt");
    EXPECT_EQ(entries[0]["bytes"], 3000);

    // B's sync of its copy answers the status in its field order; A's sync
    // state of its own space is a free map, sorted, the status inside too.
    const auto keys_of = [](const ordered_json& object) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : object.items()) keys.push_back(key);
        return keys;
    };
    const std::string b_sync = curl("-X POST -H 'Authorization: Bearer " + token_b + "' '" + at_b +
                                    "/owner/api/joined/" + address + "/sync'");
    ASSERT_TRUE(b_sync.ends_with(" 200")) << b_sync;
    const auto b_status = ordered_json::parse(b_sync.substr(0, b_sync.size() - 4), nullptr, false);
    ASSERT_TRUE(b_status.is_object()) << b_sync;
    const auto b_keys = keys_of(b_status);
    ASSERT_GE(b_keys.size(), 4u) << b_sync;
    EXPECT_EQ(std::vector<std::string>(b_keys.begin(), b_keys.begin() + 4),
              (std::vector<std::string>{"synced_at", "pending", "conflicts", "missing"}))
        << b_sync;
    EXPECT_GT(b_status["synced_at"].get<std::uint64_t>(), 0u) << b_sync;
    const std::string a_sync =
        curl("-H 'Authorization: Bearer " + token_a + "' '" + at_a + "/owner/api/spaces/" + address + "/sync'");
    ASSERT_TRUE(a_sync.ends_with(" 200")) << a_sync;
    const auto a_state = ordered_json::parse(a_sync.substr(0, a_sync.size() - 4), nullptr, false);
    ASSERT_TRUE(a_state.is_object() && a_state.contains("status")) << a_sync;
    EXPECT_EQ(keys_of(a_state), (std::vector<std::string>{"keepers", "replicas", "status"})) << a_sync;
    const auto a_keys = keys_of(a_state["status"]);
    EXPECT_TRUE(std::ranges::is_sorted(a_keys)) << a_sync;
    EXPECT_TRUE(std::ranges::find(a_keys, "synced_at") != a_keys.end()) << a_sync;
    stop(b);
    stop(a);
}

}  // namespace
}  // namespace tarnwick::testing::owner_files_program_test
