// `tarnwick serve <folder>` as a new user tries it: a fresh data root, the
// program started once with the folder. The folder is linked into the new
// space under its own name, and the space's door serves what is in it (and
// what is put in it later) to the person and to a member they add, and to
// nobody else. What the person publishes of it from their own device is
// answered, once the program has taken it in, at the space's published
// address over QUIC and over the sealed envelope; a rotated link's old key
// and an address published nowhere here are refused.

#include <gtest/gtest.h>

#include <regex>
#include <type_traits>

#include "copy_fixture.hpp"
#include "owner_api.hpp"
#include "peer/envelope.hpp"
#include "peer/streams.hpp"

namespace tarnwick::testing::serve_program_test {
namespace {

namespace fs = std::filesystem;
using Answer = std::pair<std::uint16_t, std::string>;

template <class T>
std::string said(const peer::PeerResult<T>& got) {
    if (!got) return "error: " + got.error().message();
    if constexpr (std::is_same_v<T, std::optional<std::string>>) return got->value_or("(none)");
    else return std::to_string(*got);
}

class ServeProgram : public CopyFixture {
protected:
    // Only the served program and the person's own device: no copy.
    void SetUp() override {
        ProgramTest::SetUp();
        spill(shared() / "notes" / "a.md", "from the folder");
        spill(shared() / "b.txt", "second");
        // The first start is the person's `serve`; what their own device
        // needs of the new space is read while the program is stopped, and
        // the program is started again without words, as after a reboot.
        start_owner();
        ASSERT_TRUE(owner);
        first_err = owner->err();
        stop_owner();
        read_owner();
        ASSERT_FALSE(HasFatalFailure());
        owner = start();
        peer::run_on(client.io);
        own_token = peer::sign_in(way(), address, *cap, peer::Signer{person, std::nullopt, *person_key}).value_or("");
        ASSERT_FALSE(own_token.empty()) << owner->err();
    }

    // A row the person writes on their own device (no value: removed),
    // sent to the program's door as their devices send them.
    void send_row(const std::string& key, std::optional<std::string> value) {
        if (!own_rows) {
            fs::create_directories(temp() / "own");
            auto rows = store::Store::open(temp() / "own" / "space.jsonl", "own");
            auto files = store::Store::open(temp() / "own" / "files.jsonl", "own");
            ASSERT_TRUE(rows && files);
            own_rows = std::make_shared<door::Exclusive<store::Store>>(std::move(*rows));
            own_files = std::make_shared<door::Exclusive<store::Store>>(std::move(*files));
        }
        const auto sign = [this](const store::OpRef& op) { return roles::sign_row(*person_key, address, op); };
        ASSERT_TRUE(own_rows->lock()->put_signed_as("owner:" + person, key, value, sign, std::nullopt));
        const daemon::DoorAt at{way(), address, *cap, own_token, person, device};
        auto sent = daemon::exchange_ops({{"", own_rows}, {"_files", own_files}}, at, marks);
        ASSERT_TRUE(sent) << sent.error().message() << owner->err();
        ASSERT_EQ(sent->sent.at(""), 1u) << key;
    }
    // The person's member row for `key`, as an accepted invitation leaves it.
    void add_member(const hail::SigningKey& key, const std::string& role) {
        send_row("member/did:dht:" + key.address(), role);
    }

    std::string token_of(const hail::SigningKey& key) {
        auto token = peer::sign_in(way(), address, *cap, peer::Signer{"did:dht:" + key.address(), std::nullopt, key});
        EXPECT_TRUE(token) << (token ? "" : token.error().message());
        return token ? *token : std::string();
    }

    // The port of the program's web server, where its envelope is served.
    std::string web_port() const {
        std::smatch m;
        const std::string out = owner->out();
        if (!std::regex_search(out, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)  \\(recorded"))) return "0";
        return m[1].str();
    }

    std::string first_err;  // what the `serve` start said
    std::shared_ptr<door::Exclusive<store::Store>> own_rows, own_files;
    daemon::DoorMarks marks;
};

TEST_F(ServeProgram, TheServedFolderIsLinkedInOpenToReadAndWrittenOnlyByItsEditors) {
    // The folder is an entry of the new space under the folder's name: a
    // link to the folder itself, no copy.
    const fs::path entry = served() / "Shared";
    ASSERT_TRUE(fs::is_symlink(entry)) << owner->err();
    EXPECT_EQ(fs::canonical(entry), fs::canonical(shared()));
    EXPECT_EQ(first_err.find("could not link"), std::string::npos) << first_err;
    EXPECT_FALSE(fs::exists(entry / "_meta"));  // nothing of the space's own is written into the folder

    // The person, the space's owner, reads the folder's files through the
    // door, as they are on disk.
    const std::string way_now = way();
    const peer::Door mine{way_now, address, *cap, own_token};
    EXPECT_EQ(said(peer::get_file(mine, "Shared/notes/a.md")), "from the folder");
    EXPECT_EQ(said(peer::get_file(mine, "Shared/b.txt")), "second");
    const auto listed = peer::tree(mine, "Shared");
    ASSERT_TRUE(listed && *listed) << said(listed);
    EXPECT_NE((*listed)->find("notes"), std::string::npos) << **listed;
    EXPECT_NE((*listed)->find("b.txt"), std::string::npos) << **listed;

    // A member the person adds reads them too, and what is put into the
    // folder afterwards on this computer.
    const hail::SigningKey member = hail::SigningKey::generate();
    add_member(member, "viewer");
    ASSERT_FALSE(HasFatalFailure());
    const std::string member_token = token_of(member);
    const peer::Door theirs{way_now, address, *cap, member_token};
    EXPECT_EQ(said(peer::get_file(theirs, "Shared/notes/a.md")), "from the folder") << owner->err();
    spill(shared() / "later.txt", "added later");
    EXPECT_EQ(said(peer::get_file(theirs, "Shared/later.txt")), "added later");
    // A viewer writes nothing into the person's folder.
    EXPECT_EQ(said(peer::put_file(theirs, "Shared/b.txt", std::nullopt, "overwritten")),
              "error: 403: changing what this space holds takes the editor role");
    EXPECT_EQ(slurp(shared() / "b.txt"), "second");

    // A served folder is open and its files published openly: someone
    // signed in who is no member, and someone not signed in at all, read
    // it too, and write nothing.
    const std::string stranger_token = token_of(hail::SigningKey::generate());
    const peer::Door strangers{way_now, address, *cap, stranger_token};
    EXPECT_EQ(said(peer::get_file(strangers, "Shared/notes/a.md")), "from the folder");
    const std::string none;
    const peer::Door anyone{way_now, address, *cap, none};
    EXPECT_EQ(said(peer::get_file(anyone, "Shared/notes/a.md")), "from the folder");
    EXPECT_TRUE(said(peer::put_file(strangers, "Shared/b.txt", std::nullopt, "overwritten")).starts_with("error: 403"));
    EXPECT_EQ(slurp(shared() / "b.txt"), "second");
    // The door went on serving the member after the refusals.
    EXPECT_EQ(said(peer::get_file(theirs, "Shared/b.txt")), "second");
}

TEST_F(ServeProgram, PublishedAddressesAnswerTheirLandingViewAndOldLinksNothing) {
    ScopedEnv test_mode{"TARNWICK1_TEST_MODE", "1"};  // lets the envelope go over plain http
    // Published by the person from their own device: one file open to
    // anyone, and one folder to holders of a link, whose link was then
    // rotated to a new key. The program takes them in when it starts again.
    const hail::CapabilityKey first_link = hail::CapabilityKey::generate();
    const hail::CapabilityKey link = hail::CapabilityKey::generate();
    send_row("publish/files/Shared/b.txt", "open");
    send_row("publish/files/Shared/notes", "link:1:" + first_link.to_fragment());
    send_row("publish/files/Shared/notes", "link:2:" + link.to_fragment());
    ASSERT_FALSE(HasFatalFailure());
    stop_owner();
    owner = start();
    peer::stop();
    peer::run_on(client.io);

    const auto proof = [&](const hail::CapabilityKey& key) {
        return " o:" + base64url_encode(*key.seal(as_bytes("open"), as_bytes(address)));
    };
    const auto ask = [&](const hail::CapabilityKey& key, const std::string& line) {
        auto reply = peer::wt::request(way(), address, key, line, "");
        return reply ? Answer(reply->status, reply->body) : Answer(0, "error: " + reply.error().message());
    };
    const std::string envelope_base = "http://127.0.0.1:" + web_port() + "/t/";
    const auto sealed = [&](const std::string& at, const hail::CapabilityKey& key, const std::string& line) {
        auto reply = peer::envelope(envelope_base + at, at, key, line, "");
        return reply ? Answer(reply->status, reply->body) : Answer(0, "error: " + reply.error().message());
    };
    const auto landing = [](const Answer& got) {
        const json view = json::parse(got.second, nullptr, false);
        return got.first == 200 && view.is_object() && view.contains("published") && !view.contains("people");
    };

    // Anyone with the address's published key: the landing view, over QUIC
    // with a proof and over the envelope sealed under the key.
    // On a connection of its own, the rotated link's old key opens nothing.
    const Answer old = ask(first_link, "SPACE" + proof(first_link));
    EXPECT_EQ(old.first, 0) << old.second;
    EXPECT_TRUE(old.second.ends_with(" refused this link")) << old.second;
    peer::stop();
    peer::run_on(client.io);

    const hail::CapabilityKey open = hail::CapabilityKey::published(address);
    const Answer quic = ask(open, "SPACE" + proof(open));
    EXPECT_TRUE(landing(quic)) << quic.first << " " << quic.second << owner->err();
    const Answer over_envelope = sealed(address, open, "SPACE");
    EXPECT_TRUE(landing(over_envelope)) << over_envelope.first << " " << over_envelope.second;
    // The link's current key: the same view, both ways.
    EXPECT_TRUE(landing(ask(link, "SPACE" + proof(link))));
    EXPECT_TRUE(landing(sealed(address, link, "SPACE")));
    // The rotated link's old key opens nothing at the address it served:
    // refused; an address published nowhere here is not found.
    EXPECT_EQ(sealed(address, first_link, "SPACE"), Answer(0, "error: peer refused the envelope: HTTP 403 Forbidden"));
    const std::string elsewhere = hail::SigningKey::generate().address();
    EXPECT_EQ(sealed(elsewhere, hail::CapabilityKey::published(elsewhere), "SPACE"), Answer(0, "error: peer refused the envelope: HTTP 404 Not Found"));
    // The door went on serving the open address after the refusals.
    EXPECT_TRUE(landing(sealed(address, open, "SPACE")));
}

// Served again, the folder is the space it became before, not another one;
// the person makes a folder inside it from the room, in the folder itself,
// and one already there is named as what it is.
TEST_F(ServeProgram, ServedAgainItIsOneSpace) {
    stop(*owner);
    owner.reset();
    start_owner();
    ASSERT_TRUE(owner);
    const auto spaces_with_the_folder = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder() / "spaces"))
            if (fs::is_symlink(entry.path() / "Shared")) found.push_back(entry.path().filename().string());
        return found;
    };
    EXPECT_EQ(spaces_with_the_folder(), std::vector<std::string>{served().filename().string()}) << owner->err();
    EXPECT_EQ(owner->err().find("could not"), std::string::npos) << owner->err();

    const std::string base = web_base(*owner);
    ASSERT_FALSE(base.empty()) << owner->out();
    const std::string token = owner_token(base, env());
    ASSERT_FALSE(token.empty());
    const auto make = [&](const std::string& name) {
        return curl("-X POST -H 'Authorization: Bearer " + token + "' -H 'Content-Type: application/json' --data '" +
                    json{{"kind", "folder"}, {"name", name}}.dump() + "' " + base + "/owner/api/spaces/" + address +
                    "/entries");
    };
    EXPECT_TRUE(make("Shared/made here").ends_with(" 200")) << owner->err();
    EXPECT_TRUE(fs::is_directory(shared() / "made here"));
    EXPECT_EQ(make("Shared/notes"), "there is already something called Shared/notes 400");
    EXPECT_EQ(make("Shared"), "there is already something called Shared 400");
}

}  // namespace
}  // namespace tarnwick::testing::serve_program_test
