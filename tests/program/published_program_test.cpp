// Publishing through the owner API of the real program: the publish rows
// written as each ask says, and the space record the relay receives sealed
// while no file is published openly and plain while one is; a served
// folder's record goes out plain from the start.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "model/space.hpp"
#include "model/space_folders.hpp"
#include "owner_api.hpp"
#include "program_fixture.hpp"
#include "shell.hpp"
#include "space_log.hpp"
#include "store/store.hpp"
#include "util/json.hpp"
#include "vault/vault.hpp"

namespace tarnwick::testing::published_program_test {
namespace {

namespace fs = std::filesystem;

// Each test drives one program through begin(), which fills `base` and `token`. `address` and
// `space_folder` are left for the test to set: publish() and record_arrives() need the first,
// row() and record_cap() the second.
class Publishing : public ProgramTest {
protected:
    Publishing() : ProgramTest("0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a") {}
    void SetUp() override {
        // The owner API is asked through the curl command, so without it the tests are skipped,
        // not failed.
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    }
    void TearDown() override {
        // There is no program to stop when the test was skipped or has stopped and reset it
        // itself.
        if (daemon) stop(*daemon);
        ProgramTest::TearDown();
    }
    void begin(const std::vector<std::string>& words = {}) {
        // The new program starts before the assignment drops the old `Running`, and a second
        // instance of one profile is refused. A test that restarts must therefore stop and reset
        // `daemon` first.
        daemon = std::make_unique<Running>(words, env());
        ASSERT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        // The address and token are read anew from each run, so nothing kept from an earlier one
        // is used after a restart.
        base = web_base(*daemon);
        ASSERT_FALSE(base.empty()) << daemon->out();
        token = owner_token(base, env());
        ASSERT_FALSE(token.empty());
    }
    // "<body> <status>" of one publish ask.
    std::string publish(const std::string& method, const std::string& under, const std::string& body = {}) {
        // The arguments go through a shell in single quotes, so no body may hold a single quote
        // itself.
        std::string args = "-X " + method + " -H 'Authorization: Bearer " + token + "'";
        if (!body.empty()) args += " -H 'Content-Type: application/json' --data '" + body + "'";
        // An answer with an empty body still has the space before its status, which is why a
        // success compares equal to " 204".
        return curl(args + " '" + base + "/owner/api/spaces/" + address + "/published" + under + "'");
    }
    // The last value of a row of the space's log, "(deleted)" for a deletion.
    std::optional<std::string> row(const std::string& key) const {
        std::ifstream in(space_folder / "_meta" / "space.jsonl", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto ops = store::read_log(bytes);
        // A log that does not read gives the same nullopt as a key with no row.
        if (!ops) return std::nullopt;
        std::optional<std::string> out;
        // The log is read from its start and every match overwrites the one before, so the last
        // stands: "open" followed by a deletion gives "(deleted)".
        for (const auto& op : *ops)
            if (op.key == key) out = op.value ? *op.value : std::string("(deleted)");
        return out;
    }
    // The record capability the space's "publish/record" row names.
    std::optional<hail::CapabilityKey> record_cap() const {
        const auto value = row("publish/record");
        if (!value) return std::nullopt;
        // Parsing without exceptions turns a value that is not JSON, such as "(deleted)", into one
        // that fails the object test below, so it ends as nullopt.
        const json parsed = json::parse(*value, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("key")) return std::nullopt;
        auto key = hail::CapabilityKey::from_fragment(parsed["key"].get<std::string>());
        if (!key) return std::nullopt;
        return std::move(*key);
    }
    // Waits for a PUT of the space's record after the first `after` that is
    // plain (opens without a key) or sealed (opens only with the row's key).
    bool record_arrives(bool sealed, std::size_t after) const {
        // The key is read once, before the wait. With no such row a sealed record can never match,
        // and the call runs out its time and returns false.
        const auto cap = record_cap();
        const auto until = std::chrono::steady_clock::now() + k_patience;
        while (std::chrono::steady_clock::now() < until) {
            const auto puts = relay.puts_of(address);
            // `after` is a count of PUTs already seen: with 3, the search starts at the fourth, so
            // an older record of the wanted kind cannot satisfy it. Later PUTs of the other kind
            // are passed over, which matters as records are pushed again every 5 s.
            for (std::size_t i = after; i < puts.size(); ++i) {
                const auto packet = hail::SignedPacket::from_relay(address, as_bytes(puts[i]));
                if (!packet) continue;
                const bool plain = packet->open(nullptr).has_value();
                const bool opens_sealed = cap && packet->open(&*cap).has_value();
                // Sealed takes both tests: failing to open without a key could also mean a record
                // under some other key, and opening with the key alone would not rule out a plain
                // one.
                if (sealed ? (!plain && opens_sealed) : plain) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // As a member of the derived class it is destroyed before the fixture's relay, so the relay
    // outlasts the program that pushes to it.
    std::unique_ptr<Running> daemon;
    std::string base;
    std::string token;
    std::string address;
    fs::path space_folder;
};

// Cuts the key out of a row so that it can be compared with a fixed text: "link:2:" and 43 key
// characters become "link:2:<key>". Values without a key, such as "open", pass unchanged, and a
// missing row reads "none".
std::string mark(const std::optional<std::string>& value) {
    static const std::regex keyed("^((?:link|members):[0-9]+):[A-Za-z0-9_-]{43}$");
    std::smatch m;
    if (value && std::regex_match(*value, m, keyed)) return m[1].str() + ":<key>";
    return value.value_or("none");
}

TEST_F(Publishing, AsksAndTheSeal) {
    begin();
    // This finds the home by its first sealed record, so it has to come before anything is
    // published openly. It returns an empty string when its time runs out, which the length check
    // catches.
    address = home_address();
    ASSERT_EQ(address.size(), 52u);
    for (const auto& [found, record] : space::all(folder(), Env::system()))
        if (record.home) space_folder = found;
    ASSERT_FALSE(space_folder.empty());
    ASSERT_TRUE(record_cap());
    // home_address() has seen a record that does not open without a key; this adds that the key in
    // the space's own row opens it.
    ASSERT_TRUE(record_arrives(true, 0)) << "the home's record goes out sealed";

    struct Case {
        const char* name;
        const char* method;
        const char* under;
        const char* body;
        const char* key;
        const char* wanted;
    };
    // The order counts: "rotated" asks again for the file the first case published, which takes
    // its number from 1 to 2, while the team folder starts at 1 of its own. The open case is last,
    // as it alone turns the record plain.
    const Case cases[] = {
        {"by link", "PUT", "/files/doc.txt", R"({"reach":"link"})", "publish/files/doc.txt", "link:1:<key>"},
        {"rotated", "PUT", "/files/doc.txt", R"({"reach":"link","rotate":true})", "publish/files/doc.txt",
         "link:2:<key>"},
        {"to members", "PUT", "/files/team", R"({"reach":"members"})", "publish/files/team", "members:1:<key>"},
        {"open", "PUT", "/files/pub.txt", R"({"reach":"open"})", "publish/files/pub.txt", "open"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(publish(c.method, c.under, c.body), " 204") << c.name;
        EXPECT_EQ(mark(row(c.key)), c.wanted) << c.name;
    }
    EXPECT_TRUE(record_arrives(false, 0)) << "an open file makes the record plain" << daemon->err();
    // Counted before the deletion, so that the sealed records pushed before the open case do not
    // pass for the new one.
    const std::size_t seen = relay.puts_of(address).size();
    EXPECT_EQ(publish("DELETE", "/files/pub.txt"), " 204");
    EXPECT_EQ(row("publish/files/pub.txt"), "(deleted)");
    EXPECT_TRUE(record_arrives(true, seen)) << "with no open file left it is sealed again" << daemon->err();
}

// The pointer routes answer through what a live link may share: the
// targets list the file published by link, a pointer to it keeps that
// link, and one to a file not published is refused.
TEST_F(Publishing, PointersLeadOnlyToWhatIsPublished) {
    begin();
    address = home_address();
    ASSERT_EQ(address.size(), 52u);
    const auto owner = [&](const std::string& method, const std::string& under, const std::string& body = {}) {
        std::string args = "-X " + method + " -H 'Authorization: Bearer " + token + "'";
        if (!body.empty()) args += " -H 'Content-Type: application/json' --data '" + body + "'";
        return curl(args + " '" + base + "/owner/api/pointers" + under + "'");
    };
    EXPECT_EQ(owner("GET", "/targets"), "[] 200");
    ASSERT_EQ(publish("PUT", "/files/doc.txt", R"({"reach":"link"})"), " 204");
    const std::string listed = owner("GET", "/targets");
    ASSERT_TRUE(listed.ends_with(" 200")) << listed;
    // The status is cut off at the last space, since the JSON before it may hold spaces too.
    const json targets = json::parse(listed.substr(0, listed.rfind(' ')), nullptr, false);
    ASSERT_TRUE(targets.is_array() && targets.size() == 1u) << listed;
    EXPECT_EQ(targets[0]["target"], "files/doc.txt");
    const std::string url = targets[0]["url"];
    EXPECT_NE(url.find("/doc.txt#"), std::string::npos) << url;  // staged, by the link's key

    // The staged link given back is taken as it is.
    const json put = {{"space", address}, {"url", url}, {"title", "Doc"}};
    const std::string kept = owner("PUT", "/thedoc", put.dump());
    ASSERT_TRUE(kept.ends_with(" 200")) << kept;
    EXPECT_EQ(json::parse(kept.substr(0, kept.rfind(' ')))["pointers"]["thedoc"]["url"], url) << kept;
    json other = put;
    // Only the file name differs from the accepted request; other.txt was never published, so the
    // refusal can only come from that.
    other["url"] = "#" + address + "/other.txt";
    EXPECT_EQ(owner("PUT", "/another", other.dump()), "Publish it first. 400");
}

TEST_F(Publishing, ServedOpen) {
    const fs::path shared = temp() / "Shared Stuff";
    fs::create_directories(shared);
    begin({"serve", shared.string()});
    for (const auto& [found, record] : space::all(folder(), Env::system()))
        if (record.name == "Shared Stuff") space_folder = found;
    ASSERT_FALSE(space_folder.empty());
    ASSERT_TRUE(wait_logged(space_folder, "publish/files/", "open")) << daemon->err();
    // Its address is the one its door rows name.
    const auto until = std::chrono::steady_clock::now() + k_patience;
    // home_address() would give the home here, not the served folder's space, so the address is
    // taken from the first "/t/" link in this space's log, polled until it is written.
    while (address.empty() && std::chrono::steady_clock::now() < until) {
        const std::string log = slurp(space_folder / "_meta" / "space.jsonl");
        std::smatch m;
        if (std::regex_search(log, m, std::regex("/t/([a-z0-9]{52})"))) address = m[1].str();
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(address.size(), 52u) << slurp(space_folder / "_meta" / "space.jsonl");
    EXPECT_TRUE(record_arrives(false, 0)) << daemon->err();
}


// A frame session of the home, seated here: its record at the seat's
// address open while published, closed when unpublished and at the stop.
TEST_F(Publishing, FrameRecordsAtTheSeat) {
    begin();
    address = home_address();
    ASSERT_EQ(address.size(), 52u);
    // The vault and the space record are changed on disk below, so the program must have ended and
    // let go of the vault's lock.
    stop(*daemon);
    daemon.reset();
    for (const auto& [found, record] : space::all(folder(), Env::system()))
        if (record.home) space_folder = found;
    ASSERT_FALSE(space_folder.empty());
    // Made by the test, so that it knows the address at which to look for the frame's records on
    // the relay.
    const hail::SigningKey seat = hail::SigningKey::generate();
    {
        // The block closes the vault again before begin() starts the program, which needs its
        // lock.
        auto opened = vault::Vault::open(folder());
        ASSERT_TRUE(opened) << opened.error().message;
        ASSERT_TRUE(opened->first->put("seat_key/" + address + "/s1", seat.secret().view()));
    }
    auto record = space::Space::load(space_folder);
    ASSERT_TRUE(record);
    space::Session session;
    session.id = "s1";
    session.frame = "notes";
    record->sessions.push_back(session);
    // The session id "s1" ties three things together: the session, its seat's address here, and
    // the secret under "seat_key/<address>/s1" in the vault.
    record->seats["s1"] = seat.address();
    ASSERT_TRUE(record->save(space_folder));

    begin();
    // Waits until more than `after` PUTs have reached the seat's address, then judges the newest
    // alone. Unlike record_arrives() it does not look further: a newest record that does not open
    // without a key gives nullopt at once.
    const auto frame_record = [&](std::size_t after) -> std::optional<hail::FrameRecord> {
        const auto until = std::chrono::steady_clock::now() + k_patience;
        while (std::chrono::steady_clock::now() < until) {
            const auto puts = relay.puts_of(seat.address());
            if (puts.size() > after) {
                auto packet = hail::SignedPacket::from_relay(seat.address(), as_bytes(puts.back()));
                if (!packet) return std::nullopt;
                auto opened = packet->open(nullptr);
                if (!opened) return std::nullopt;
                return *opened;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    };
    EXPECT_EQ(publish("PUT", "/frames/s1", R"({"reach":"open"})"), " 204");
    const auto published = frame_record(0);
    ASSERT_TRUE(published) << "an open frame's record reaches the relay plain" << daemon->err();
    EXPECT_TRUE(published->open);
    EXPECT_FALSE(published->executors.empty());
    std::size_t seen = relay.puts_of(seat.address()).size();
    EXPECT_EQ(publish("DELETE", "/frames/s1"), " 204");
    const auto withdrawn = frame_record(seen);
    ASSERT_TRUE(withdrawn) << daemon->err();
    EXPECT_FALSE(withdrawn->open) << "unpublished, it is closed";

    EXPECT_EQ(publish("PUT", "/frames/s1", R"({"reach":"open"})"), " 204");
    // The withdrawal was PUT number `seen` + 1, so the wait is for one beyond it: with `seen` at
    // 1, the third.
    ASSERT_TRUE(frame_record(seen + 1));
    seen = relay.puts_of(seat.address()).size();
    stop(*daemon);
    daemon.reset();
    // The relay runs in the test itself, so its PUTs can still be read with the program gone;
    // stop() has already waited for the signoff child that pushes the closed records.
    const auto at_stop = frame_record(seen);
    ASSERT_TRUE(at_stop) << "the stop closes it";
    EXPECT_FALSE(at_stop->open);
}

}  // namespace
}  // namespace tarnwick::testing::published_program_test
