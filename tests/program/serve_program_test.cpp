// `tarnwick serve <folder>` as a new user tries it: a fresh data root, the
// program started once with the folder. The folder is linked into the new
// space under its own name, and the space's door serves what is in it (and
// what is put in it later) to the person and to a member they add, and to
// nobody else.

#include <gtest/gtest.h>

#include <type_traits>

#include "copy_fixture.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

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

    // The person's member row for `key`, sent from their own device as an
    // accepted invitation leaves it.
    void add_member(const hail::SigningKey& key, const std::string& role) {
        auto own_rows = std::make_shared<door::Exclusive<store::Store>>(
            std::move(*store::Store::open(temp() / "own" / "space.jsonl", "own")));
        auto own_files = std::make_shared<door::Exclusive<store::Store>>(
            std::move(*store::Store::open(temp() / "own" / "files.jsonl", "own")));
        const auto sign = [this](const store::OpRef& op) { return roles::sign_row(*person_key, address, op); };
        ASSERT_TRUE(own_rows->lock()->put_signed_as("owner:" + person, "member/did:dht:" + key.address(), role, sign,
                                                    std::nullopt));
        const daemon::DoorAt at{way(), address, *cap, own_token, person, device};
        daemon::DoorMarks marks;
        auto sent = daemon::exchange_ops({{"", own_rows}, {"_files", own_files}}, at, marks);
        ASSERT_TRUE(sent) << sent.error().message() << owner->err();
        ASSERT_EQ(sent->sent.at(""), 1u);
    }

    std::string token_of(const hail::SigningKey& key) {
        auto token = peer::sign_in(way(), address, *cap, peer::Signer{"did:dht:" + key.address(), std::nullopt, key});
        EXPECT_TRUE(token) << (token ? "" : token.error().message());
        return token ? *token : std::string();
    }

    std::string first_err;  // what the `serve` start said
};

TEST_F(ServeProgram, TheServedFolderIsLinkedInAndItsFilesReachMembersOnly) {
    fs::create_directories(temp() / "own");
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

    // Someone signed in who is no member, and someone not signed in at
    // all, get none of it.
    const std::string stranger_token = token_of(hail::SigningKey::generate());
    const peer::Door strangers{way_now, address, *cap, stranger_token};
    EXPECT_EQ(said(peer::get_file(strangers, "Shared/notes/a.md")), "error: 403: members only");
    const std::string none;
    const peer::Door anyone{way_now, address, *cap, none};
    EXPECT_EQ(said(peer::get_file(anyone, "Shared/notes/a.md")), "error: 403: members only");
    // The door went on serving the member after the refusals.
    EXPECT_EQ(said(peer::get_file(theirs, "Shared/b.txt")), "second");
}

}  // namespace
}  // namespace tarnwick::testing
