// The whole profile put back on a real program, asked with curl: the
// profile folder equal to a copy made when the snapshot was taken, what
// snapshots leave out untouched, a deleted space served again and a new one
// gone, and the automatic snapshot before it putting the profile back as it
// was; a snapshot missing a blob refused with every space still open; and a
// program killed halfway through that its safety snapshot puts right.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backup/backups.hpp"
#include "owner_api.hpp"
#include "program_fixture.hpp"
#include "shell.hpp"
#include "store/walk.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::restore_profile_program_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_key = "5757575757575757575757575757575757575757575757575757575757575757";

// What a profile snapshot holds of a folder: its files and links, by path.
std::vector<std::string> held(const fs::path& root) {
    std::vector<std::string> paths;
    for (const auto& walked : backup::walk(root, backup::profile_skip)) paths.push_back(walked.path);
    return paths;
}

bool same_bytes(const fs::path& a, const fs::path& b) {
    if (fs::is_symlink(a) || fs::is_symlink(b))
        return fs::is_symlink(a) && fs::is_symlink(b) && fs::read_symlink(a) == fs::read_symlink(b);
    return std::system(("cmp -s '" + a.string() + "' '" + b.string() + "'").c_str()) == 0;
}

// A space record's text without its `back`.
std::string unmarked(const fs::path& record) {
    json parsed = json::parse(slurp(record));
    parsed.erase("back");
    return parsed.dump();
}

// Whether the file at `now` begins with every byte of `kept`.
bool grew_from(const fs::path& now, const fs::path& kept) {
    const auto size = std::to_string(fs::file_size(kept));
    return fs::file_size(now) >= fs::file_size(kept) &&
           std::system(("cmp -s -n " + size + " '" + now.string() + "' '" + kept.string() + "'").c_str()) == 0;
}

// The paths under `root` that differ from `copy`, either way; space
// records in `marked` compared without their `back`. The spaces opened
// again after a restore write rows of their own at once: a space's logs
// must begin with the kept bytes, and their stores' bookkeeping beside
// them (`*.meta.json`) is rewritten with every write, so it is left out.
std::vector<std::string> differences(const fs::path& root, const fs::path& copy, const std::set<std::string>& marked) {
    std::vector<std::string> out;
    const auto here = held(root);
    const auto there = held(copy);
    const std::set<std::string> all_here(here.begin(), here.end());
    const std::set<std::string> all_there(there.begin(), there.end());
    for (const auto& path : all_here)
        if (!all_there.contains(path)) out.push_back("only now: " + path);
    for (const auto& path : all_there) {
        if (!all_here.contains(path)) {
            out.push_back("only in the copy: " + path);
            continue;
        }
        const bool in_meta = path.find("/_meta/") != std::string::npos;
        if (in_meta && path.ends_with(".meta.json")) continue;
        const bool equal = marked.contains(path)                     ? unmarked(root / path) == unmarked(copy / path)
                           : in_meta && path.ends_with(".jsonl") ? grew_from(root / path, copy / path)
                                                                 : same_bytes(root / path, copy / path);
        if (!equal) out.push_back("differs: " + path);
    }
    return out;
}

void copy_folder(const fs::path& from, const fs::path& to) {
    ASSERT_EQ(std::system(("cp -a '" + from.string() + "' '" + to.string() + "'").c_str()), 0);
}

// The owner's change stream as the room reads it: a WebSocket to
// /owner/api/stream signed in with the token; every text it carries, in
// order, gathered on a thread of its own.
class ChangeStream {
public:
    ChangeStream(const std::string& base, const std::string& token) {
        const std::string port = base.substr(base.rfind(':') + 1);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return;
        const std::string hello = "GET /owner/api/stream HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                  "\r\nOrigin: http://127.0.0.1:" + port +
                                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        if (!send_all(hello)) return;
        std::string head;
        char c;
        while (!head.ends_with("\r\n\r\n") && ::read(fd_, &c, 1) == 1) head += c;
        if (!head.starts_with("HTTP/1.1 101")) return;
        // One masked text frame (a zero mask) with the token.
        std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | token.size())};
        frame += std::string(4, '\0') + token;
        if (!send_all(frame)) return;
        reader_ = std::thread([this] { read_frames(); });
    }
    ~ChangeStream() {
        ::shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        ::close(fd_);
    }
    // Waits until `done` holds of the texts so far, within patience.
    bool until(const std::function<bool(const std::vector<std::string>&)>& done) {
        std::unique_lock lock(mutex_);
        return came_.wait_for(lock, k_patience, [&] { return done(texts_); });
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    bool send_all(const std::string& bytes) const {
        return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    bool read_exactly(char* out, std::size_t n) const {
        for (std::size_t got = 0; got < n;) {
            const ssize_t r = ::read(fd_, out + got, n - got);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    void read_frames() {
        for (;;) {
            unsigned char head[2];
            if (!read_exactly(reinterpret_cast<char*>(head), 2)) return;
            std::uint64_t size = head[1] & 0x7f;
            if (size >= 126) {
                unsigned char more[8];
                const std::size_t n = size == 126 ? 2 : 8;
                if (!read_exactly(reinterpret_cast<char*>(more), n)) return;
                size = 0;
                for (std::size_t i = 0; i < n; ++i) size = (size << 8) | more[i];
            }
            std::string payload(size, '\0');
            if (!read_exactly(payload.data(), size)) return;
            if ((head[0] & 0x0f) == 0x8) return;
            if ((head[0] & 0x0f) != 0x1 || payload.starts_with("usage ")) continue;
            std::lock_guard lock(mutex_);
            texts_.push_back(std::move(payload));
            came_.notify_all();
        }
    }

    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable came_;
    std::vector<std::string> texts_;
};

// Whether `wanted` appears in `texts` in its order, other texts between.
bool in_order(const std::vector<std::string>& texts, const std::vector<std::string>& wanted) {
    std::size_t next = 0;
    for (const auto& text : texts)
        if (next < wanted.size() && text == wanted[next]) ++next;
    return next == wanted.size();
}

class WholeRestore : public ProgramTest {
protected:
    WholeRestore() : ProgramTest(k_key) {}
    void SetUp() override {
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
        begin();
    }
    void TearDown() override {
        if (daemon) stop(*daemon);
        ProgramTest::TearDown();
    }
    void begin() {
        daemon = start();
        base = web_base(*daemon);
        ASSERT_FALSE(base.empty()) << daemon->out();
        token = owner_token(base, env());
        ASSERT_FALSE(token.empty());
    }
    // "<body> <status>".
    std::string api(const std::string& method, const std::string& path, const std::string& body = {}) {
        std::string args = "--path-as-is -X " + method + " -H 'Authorization: Bearer " + token + "'";
        if (!body.empty()) args += " -H 'Content-Type: application/json' --data '" + body + "'";
        return curl(args + " '" + base + "/owner/api/" + path + "'");
    }
    static json body_of(const std::string& answer) {
        return json::parse(answer.substr(0, answer.rfind(' ')), nullptr, false);
    }
    // A space made through the owner API: its address and folder.
    std::pair<std::string, fs::path> made(const std::string& name) {
        const std::string answer = api("POST", "spaces", R"({"name":")" + name + R"("})");
        EXPECT_TRUE(answer.ends_with(" 200")) << answer;
        if (!answer.ends_with(" 200")) return {};
        const json view = body_of(answer);
        return {view["address"].get<std::string>(), fs::path(view["dir"].get<std::string>())};
    }
    void put_file(const std::string& address, const std::string& path, const std::string& bytes) {
        const fs::path staged = temp() / "staged";
        spill(staged, bytes);
        const std::string answer =
            curl("-X PUT -H 'Authorization: Bearer " + token + "' --data-binary @'" + staged.string() + "' '" + base +
                 "/owner/api/spaces/" + address + "/files/" + path + "'");
        EXPECT_TRUE(answer.ends_with(" 200") || answer.ends_with(" 204")) << answer;
    }
    std::string take() {
        const std::string taken = api("POST", "backups/take", "{}");
        EXPECT_TRUE(taken.ends_with(" 200")) << taken;
        return taken.ends_with(" 200") ? body_of(taken)["id"].get<std::string>() : "";
    }
    std::optional<backup::Snapshot> safety_of(const std::string& id) const {
        for (auto& s : backup::Backups(folder() / "backups").list())
            if (s.label == "before putting back " + id && s.automatic) return s;
        return std::nullopt;
    }
    bool is_open(const std::string& address) { return body_of(api("GET", "spaces/" + address)).value("open", false); }
    // The copy agrees with what the snapshot lists, so that it is the
    // folder as it was when the snapshot was taken.
    void check_copy(const fs::path& copy, const std::string& id) const {
        auto items = backup::Backups(folder() / "backups").items(id);
        ASSERT_TRUE(items);
        std::vector<std::string> listed;
        for (const auto& item : *items) {
            if (backup::profile_skip(item.p)) continue;
            listed.push_back(item.p);
            if (!item.h) continue;
            auto hashed = store::sync::hash_file(copy / item.p);
            ASSERT_TRUE(hashed) << item.p;
            ASSERT_EQ(hashed->hex, *item.h) << item.p << ": the program wrote it after the snapshot";
        }
        ASSERT_EQ(listed, held(copy));
    }

    std::unique_ptr<Running> daemon;
    std::string base;
    std::string token;
};

TEST_F(WholeRestore, BackAsKeptThenUndone) {
    const auto [kept, kept_dir] = made("Kept");
    const auto [gone, gone_dir] = made("Gone");
    put_file(kept, "notes/a.txt", "alpha");
    put_file(gone, "b.txt", "beta");
    const std::string id = take();
    const fs::path at_snapshot = temp() / "at-snapshot";
    copy_folder(folder(), at_snapshot);
    check_copy(at_snapshot, id);
    const auto rel = [this](const fs::path& dir) { return dir.lexically_relative(folder()).generic_string(); };

    // A space deleted while the program is down; person.json changed and a
    // space made once it runs again.
    stop(*daemon);
    daemon.reset();
    fs::remove_all(gone_dir);
    begin();
    ASSERT_TRUE(api("PUT", "backups", R"({"days":7})").ends_with(" 200"));
    const auto [fresh, fresh_dir] = made("Fresh");
    put_file(fresh, "c.txt", "gamma");
    const fs::path before = temp() / "before";
    copy_folder(folder(), before);
    std::map<std::string, std::string> untouched;
    for (const auto& entry : fs::directory_iterator(folder()))
        if (entry.is_regular_file() && backup::profile_skip(entry.path().filename().string()))
            untouched[entry.path().filename().string()] = slurp(entry.path());
    ASSERT_TRUE(untouched.contains("vault.sealed"));
    ASSERT_TRUE(untouched.contains("instance.json"));
    ASSERT_TRUE(untouched.contains("signoff.log"));  // the log the stop before left

    ChangeStream stream(base, token);
    ASSERT_TRUE(stream.until([](const auto& texts) { return !texts.empty() && texts[0] == "*"; }));
    const std::string restored = api("POST", "backups/" + id + "/restore_profile");
    ASSERT_TRUE(restored.ends_with(" 200")) << restored << daemon->err();
    // The restore's seven topics, then the route's own "backups".
    const std::vector<std::string> seven = {"spaces", "frames", "joined", "display", "devices", "tools", "backups"};
    auto then_route = seven;
    then_route.push_back("backups");
    EXPECT_TRUE(stream.until([&](const auto& texts) { return in_order(texts, then_route); })) << [&] {
        std::string all;
        for (const auto& text : stream.texts()) all += text + " ";
        return all;
    }();
    const json counts = body_of(restored);
    EXPECT_GE(counts["restored"].get<int>(), 3) << restored;  // person.json and the deleted space's two
    EXPECT_GE(counts["removed"].get<int>(), 2) << restored;   // the new space's record and file
    EXPECT_EQ(counts["rows"], 0);

    const std::string gone_record = rel(gone_dir) + "/_meta/space.json";
    EXPECT_EQ(differences(folder(), at_snapshot, {gone_record}), std::vector<std::string>{});
    EXPECT_NE(json::parse(slurp(folder() / gone_record)).value("back", 0), 0);
    EXPECT_FALSE(json::parse(slurp(folder() / rel(kept_dir) / "_meta" / "space.json")).contains("back"));
    for (const auto& [name, bytes] : untouched) EXPECT_EQ(slurp(folder() / name), bytes) << name;
    EXPECT_TRUE(is_open(gone)) << daemon->err();
    EXPECT_TRUE(is_open(kept));
    EXPECT_FALSE(api("GET", "spaces/" + fresh).ends_with(" 200"));
    EXPECT_TRUE(fs::is_directory(fresh_dir));
    EXPECT_FALSE(fs::exists(fresh_dir / "_meta" / "space.json"));

    // The profile as it was before, but that the new space is marked back.
    const auto safety = safety_of(id);
    ASSERT_TRUE(safety);
    const std::string undone = api("POST", "backups/" + safety->id + "/restore_profile");
    ASSERT_TRUE(undone.ends_with(" 200")) << undone << daemon->err();
    EXPECT_EQ(differences(folder(), before, {rel(fresh_dir) + "/_meta/space.json"}), std::vector<std::string>{});
    EXPECT_TRUE(is_open(fresh));
}

TEST_F(WholeRestore, MissingBlobRefused) {
    const auto [one, one_dir] = made("One");
    put_file(one, "a.txt", "alpha");
    put_file(one, "b.txt", "beta");
    const std::string id = take();
    const backup::Backups store(folder() / "backups");
    auto items = store.items(id);
    ASSERT_TRUE(items);
    std::string first;
    for (const auto& item : *items)
        if (item.h && (item.p.ends_with("/a.txt") || item.p.ends_with("/b.txt"))) {
            if (first.empty()) first = item.p;
            fs::remove(store.blob_path(*item.h));
        }
    ASSERT_TRUE(first.ends_with("/a.txt")) << first;
    const auto listed = store.list().size();
    EXPECT_EQ(api("POST", "backups/" + id + "/restore_profile"), "this backup is missing the bytes of " + first + " 400");
    EXPECT_EQ(store.list().size(), listed);
    const json spaces = body_of(api("GET", "spaces"));
    ASSERT_TRUE(spaces.is_array() || spaces.contains("spaces")) << spaces.dump();
    const json& list = spaces.is_array() ? spaces : spaces["spaces"];
    ASSERT_GE(list.size(), 2u);
    for (const auto& space : list) EXPECT_TRUE(space.value("open", false)) << space.dump();
}

TEST_F(WholeRestore, KilledHalfway) {
    const auto [big, big_dir] = made("Big");
    // Files of 60 MiB (the route takes 64 at most), each byte changed
    // after the snapshot, so that putting them back takes a while.
    std::string bytes(60u << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::vector<std::string> names = {"big1.bin", "big2.bin", "big3.bin"};
    for (const auto& name : names) put_file(big, name, bytes);
    const std::string id = take();
    for (auto& c : bytes) c = static_cast<char>(~c);
    for (const auto& name : names) put_file(big, name, bytes);
    put_file(big, "later.txt", "later");
    const fs::path before = temp() / "before";
    copy_folder(folder(), before);

    std::string answer;
    std::thread asking([&] { answer = api("POST", "backups/" + id + "/restore_profile"); });
    // Killed once the spaces were closed, which comes after the safety snapshot.
    const bool closing = daemon->wait_out("door closed");
    daemon->signal(SIGKILL);
    asking.join();
    (void)daemon->wait_exit();
    daemon.reset();
    ASSERT_TRUE(closing);
    EXPECT_FALSE(answer.ends_with(" 200")) << answer;

    begin();
    const auto safety = safety_of(id);
    ASSERT_TRUE(safety);
    const std::string undone = api("POST", "backups/" + safety->id + "/restore_profile");
    ASSERT_TRUE(undone.ends_with(" 200")) << undone << daemon->err();
    EXPECT_EQ(differences(folder(), before, {}), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnwick::testing::restore_profile_program_test
