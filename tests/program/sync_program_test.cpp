// Files between copies of a space through the door of a real `tarnwick`:
// two copies kept by this test program (each as the person's own device,
// signed in with the person's key) exchange their rows and file rows with
// the door and then run the file step over the door's file verbs. Files
// made, changed and removed on one copy reach the other; an edit on both
// leaves a conflict copy; a large transfer broken by stopping the program
// resumes from the staged length once it runs again.

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <thread>

#include "daemon/sync/sync.hpp"
#include "door/cert.hpp"
#include "model/space_folders.hpp"
#include "net/net_test_util.hpp"
#include "peer/files.hpp"
#include "peer/hello.hpp"
#include "peer/runtime.hpp"
#include "program_fixture.hpp"
#include "running.hpp"
#include "store/staging.hpp"
#include "substrate/capability.hpp"
#include "substrate/keys.hpp"
#include "substrate/test_relay.hpp"
#include "temp_folder.hpp"
#include "util/blake3.hpp"
#include "util/encoding.hpp"
#include "vault/vault.hpp"

namespace tarnwick::testing::sync_program_test {
namespace {

namespace fs = std::filesystem;
namespace ss = store::sync;

constexpr const char* k_key = "0505050505050505050505050505050505050505050505050505050505050505";

// A copy of the space kept by this program: its folder and two stores.
struct Copy {
    fs::path folder;
    std::shared_ptr<daemon::RowStore> rows;
    std::shared_ptr<daemon::RowStore> files;
};

// The door's file verbs, with a way to break a large fetch after its first
// part by stopping the program that serves it.
class Breaking : public daemon::files::FileDoor {
public:
    Breaking(std::unique_ptr<daemon::files::FileDoor> real, peer::Door at) : real_(std::move(real)), at_(at) {}
    std::function<void()> stop_after_first_part;
    std::optional<std::uint64_t> staged_at_start;

    peer::PeerResult<std::optional<std::string>> get_file(std::string_view p) override { return real_->get_file(p); }
    peer::PeerResult<bool> get_parts(std::string_view p, std::uint64_t n, const fs::path& staging) override {
        std::error_code ec;
        staged_at_start = fs::exists(staging) ? fs::file_size(staging, ec) : 0;
        if (stop_after_first_part) {
            auto first = peer::get_parts(at_, p, ss::k_part_max, staging);
            if (!first) return first;
            stop_after_first_part();
        }
        return real_->get_parts(p, n, staging);
    }
    peer::PeerResult<std::uint16_t> put_any(std::string_view p, std::optional<std::string_view> b, const fs::path& l,
                                            std::string_view h, std::uint64_t n) override {
        return real_->put_any(p, b, l, h, n);
    }
    peer::PeerResult<std::uint16_t> delete_file(std::string_view p, std::optional<std::string_view> b) override {
        return real_->delete_file(p, b);
    }

private:
    std::unique_ptr<daemon::files::FileDoor> real_;
    peer::Door at_;
};

class SyncProgram : public ProgramTest {
protected:
    SyncProgram() : ProgramTest(k_key) {}
    fs::path folder() const { return temp() / "accounts" / "default"; }

    std::string way() const {
        std::smatch m;
        const std::string instance = slurp(folder() / "instance.json");
        if (!std::regex_search(instance, m, std::regex("\"door\":([0-9]+)"))) return {};
        return "wt://127.0.0.1:" + std::string(m[1]) + "/" + address + "#" + base64url_encode(pin);
    }
    // What this program needs of the home, read while the program is stopped.
    void read_home() {
        auto opened = vault::Vault::open(folder());
        ASSERT_TRUE(opened) << opened.error().message;
        auto& kept = *opened->first;
        ASSERT_TRUE(kept.seed());
        person_key.emplace(kept.seed()->user_key());
        person = "did:dht:" + person_key->address();
        auto cert = door::KeptCert::from_json(*kept.get_str("door_cert"));
        ASSERT_TRUE(cert);
        pin = cert->identity()->second;
        fs::path home_folder;
        for (auto& [found, record] : space::all(folder(), Env::system())) {
            if (!record.home) continue;
            home_folder = found;
            const auto bytes = kept.get("cap/" + std::to_string(record.index));
            ASSERT_TRUE(bytes);
            cap.emplace(std::span<const std::uint8_t, 32>(bytes->data(), 32));
        }
        auto rows = store::Store::open(home_folder / "_meta" / "space.jsonl", "reader");
        ASSERT_TRUE(rows) << rows.error().text();
        for (const auto& row : rows->list("door/"))
            if (row.key.starts_with("door/" + person + "#")) device = std::string(row.key.substr(5));
        ASSERT_TRUE(device);
    }
    void sign_in() {
        const std::string at = way();
        auto hello = peer::hello_with(at, address, peer::Signer{person, std::nullopt, *person_key}, {*cap});
        ASSERT_TRUE(hello) << hello.error().message();
        door_at.emplace(daemon::DoorAt{at, address, *cap, hello->first.token, person, device});
    }
    Copy copy(const std::string& name) {
        Copy c{temp() / name, {}, {}};
        fs::create_directories(c.folder / "_meta" / "tables");
        auto open = [&](const fs::path& log) {
            auto s = store::Store::open(log, name);
            EXPECT_TRUE(s) << s.error().text();
            return std::make_shared<daemon::RowStore>(std::move(*s));
        };
        c.rows = open(c.folder / "_meta" / "space.jsonl");
        c.files = open(c.folder / "_meta" / "tables" / "_files.table.jsonl");
        return c;
    }
    // One exchange of a copy: its rows and file rows, then its files.
    Result<daemon::files::StepOut> exchange(const Copy& c, Breaking* breaking = nullptr) {
        daemon::DoorMarks marks;
        auto ops = daemon::exchange_ops({{"", c.rows}, {"_files", c.files}}, *door_at, marks);
        if (!ops) return std::unexpected(Error(ops.error()));
        daemon::files::StepIn in;
        in.folder = c.folder;
        in.filing_turn = std::make_shared<AsyncMutex>();
        in.files = c.files;
        in.person = person;
        in.label = "tt";
        in.links = ops->links;
        in.may_send = true;
        in.allowance = std::make_shared<std::atomic<std::uint64_t>>(std::numeric_limits<std::uint64_t>::max());
        in.fetched = std::make_shared<std::atomic<std::uint64_t>>(0);
        in.wanted = ops->want;
        auto real = daemon::files::door_at(door_at->way, address, *cap, door_at->token);
        if (breaking) return daemon::files::file_step(*breaking, in);
        return daemon::files::file_step(*real, in);
    }

    std::string address;
    std::string person;
    std::optional<hail::SigningKey> person_key;
    std::optional<hail::CapabilityKey> cap;
    net::CertHash pin{};
    std::optional<std::string> device;
    std::optional<daemon::DoorAt> door_at;
};

TEST_F(SyncProgram, FilesReachTheOtherCopyWithConflictsAndResumedParts) {
    auto daemon = start();
    address = home_address();
    ASSERT_EQ(address.size(), 52u);
    stop(*daemon);
    read_home();
    daemon = start();
    peer::run_on(client.io);
    sign_in();

    Copy a = copy("a"), b = copy("b");
    spill(a.folder / "made.txt", "made on a");
    spill(a.folder / "deep/er/kept.md", "kept");
    spill(a.folder / "both.txt", "base");
    ASSERT_TRUE(exchange(a)) << daemon->err();
    auto first = exchange(b);
    ASSERT_TRUE(first) << first.error().message << daemon->err();
    EXPECT_EQ(slurp(b.folder / "made.txt"), "made on a");
    EXPECT_EQ(slurp(b.folder / "deep/er/kept.md"), "kept");

    // Changed and removed on b; both change one file, b first.
    spill(b.folder / "made.txt", "changed on b");
    fs::remove(b.folder / "deep/er/kept.md");
    spill(b.folder / "both.txt", "b's version");
    spill(a.folder / "both.txt", "a's version");
    ASSERT_TRUE(exchange(b));
    auto back = exchange(a);
    ASSERT_TRUE(back) << back.error().message << daemon->err();
    EXPECT_EQ(slurp(a.folder / "made.txt"), "changed on b");
    EXPECT_FALSE(fs::exists(a.folder / "deep/er/kept.md"));
    EXPECT_EQ(slurp(a.folder / "both.txt"), "b's version");
    std::optional<fs::path> aside;
    for (const auto& e : fs::directory_iterator(a.folder))
        if (e.path().filename().string().starts_with("both (conflict, tt, ")) aside = e.path();
    ASSERT_TRUE(aside);
    EXPECT_EQ(slurp(*aside), "a's version");
    // The conflict copy travels like any new file.
    ASSERT_TRUE(exchange(b));
    EXPECT_EQ(slurp(b.folder / aside->filename()), "a's version");

    // A large file from a, fetched by b in parts; the program stops after
    // the first part and the fetch resumes from it once it runs again.
    std::string big(ss::k_part_max * 2 + 12345, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
    spill(a.folder / "video.bin", big);
    ASSERT_TRUE(exchange(a)) << daemon->err();
    {
        daemon::DoorMarks marks;
        ASSERT_TRUE(daemon::exchange_ops({{"", b.rows}, {"_files", b.files}}, *door_at, marks));
    }
    const peer::Door at{door_at->way, address, *cap, door_at->token};
    Breaking breaking(daemon::files::door_at(door_at->way, address, *cap, door_at->token), at);
    breaking.stop_after_first_part = [&] { stop(*daemon); };
    EXPECT_FALSE(exchange(b, &breaking));
    const fs::path staged = *ss::staging(b.folder, blake3_hex(as_bytes(big)));
    ASSERT_TRUE(fs::exists(staged));
    EXPECT_EQ(fs::file_size(staged), ss::k_part_max);
    EXPECT_FALSE(fs::exists(b.folder / "video.bin"));

    daemon = start();
    // This program is a new start for the transport too: the door it saw
    // go away is not remembered as down.
    peer::stop();
    peer::run_on(client.io);
    sign_in();
    Breaking resumed(daemon::files::door_at(door_at->way, address, *cap, door_at->token), at);
    auto done = exchange(b, &resumed);
    ASSERT_TRUE(done) << done.error().message << daemon->err();
    EXPECT_EQ(resumed.staged_at_start, ss::k_part_max);
    EXPECT_TRUE(slurp(b.folder / "video.bin") == big);
    EXPECT_FALSE(fs::exists(staged));
    stop(*daemon);
}

}  // namespace
}  // namespace tarnwick::testing
