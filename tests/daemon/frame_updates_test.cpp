// The daemon's updates of frames installed from a folder catalog: the
// frame's files kept in the backups before anything changes, the sessions
// of every space that runs the frame reloaded, "frames" told, and the
// refusals that change nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "backup/backups.hpp"
#include "daemon/backups/backups.hpp"
#include "daemon/feed.hpp"
#include "daemon/frames/frames.hpp"
#include "frames/updates.hpp"
#include "spaces_fixture.hpp"

namespace tarnwick::daemon::frame_updates_test {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spill;

class FrameUpdates : public testing::SpacesTest {
protected:
    // Leaves exactly one update waiting: the installed copy is of 2026-03-01 and the catalog
    // offers 2026-04-01. The built-in catalog is switched off before the folder is added.
    void SetUp() override {
        SpacesTest::SetUp();
        // Only the test's own folder catalog: nothing is fetched.
        fs::create_directories(catalog());
        ASSERT_TRUE(set_catalog(*d, library::builtin_catalog(), false));
        ASSERT_TRUE(set_catalog(*d, catalog().string(), true));
        frame = profile() / "frames" / "notes";
        put("2026-03-01", frame);
        // Stands for the user's own data. The catalog's copy has no such file, so an update that
        // replaced the whole folder would lose it.
        spill(frame / "data" / "notes.txt", "mine");
        // Stamped once the files are in place; the stamp ties the copy to this catalog, item and
        // version, which is what lets the newer one count as its update.
        ASSERT_TRUE(updates::stamp(frame, catalog().string(), "notes", "2026-03-01"));
        put("2026-04-01", catalog() / "frames" / "notes");
        address = own("desk", 1, [](space::Space& r) {
            space::Session session;
            session.id = "s1";
            session.frame = "notes";
            r.sessions.push_back(session);
        });
    }
    fs::path catalog() const { return temp() / "catalog"; }
    // Writes the version into both the manifest and the page, so either file shows which version
    // is on disk. Other files in the folder are left alone.
    static void put(const std::string& version, const fs::path& folder) {
        spill(folder / "frame.json", R"({"name":"Notes","modified_at":")" + version + "\"}");
        spill(folder / "index.html", "<p>" + version + "</p>");
    }
    // The backups narrowed to kept copies of the notes frame, so backups of other kinds cannot
    // upset the counts.
    std::vector<backup::Snapshot> history() {
        std::vector<backup::Snapshot> out;
        for (auto& s : backups_of(*d).list())
            if (s.kind == backup::Kind::frame && s.of == "notes") out.push_back(std::move(s));
        return out;
    }
    // Empties the receiver without waiting: it stops at the first result that is not a text, so
    // the notices must have been sent before the call.
    static std::vector<std::string> told(Broadcast<std::string>::Receiver& rx) {
        std::vector<std::string> out;
        while (true) {
            auto got = rx.try_receive();
            if (!std::holds_alternative<std::string>(got)) return out;
            out.push_back(std::get<std::string>(got));
        }
    }
    // Folds the three outcomes into one text, so that tables can compare them. A failure that is
    // not an Error is the demand for consent.
    static std::string refusal(const std::expected<updates::Update, library::InstallFailure>& done) {
        if (done) return "updated";
        if (auto* e = std::get_if<Error>(&done.error())) return e->message;
        return "needs consent";
    }

    fs::path frame;
    std::string address;
};

TEST_F(FrameUpdates, AnUpdateKeepsTheFrameFirstThenReloadsItsSessions) {
    const auto listed = updates(*d);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].offered, "2026-04-01");

    // The space is live before the update, so there is a session to reload. Subscribing afterwards
    // keeps the notices of raising it out of the list checked below.
    const auto live = raise(address);
    auto rx = d->feed().changes.subscribe();
    // An empty grant is enough, because the offered manifest asks for no permissions.
    const manifest::Access nothing;
    // The id comes with spaces and a newline around it, and is still found: it is trimmed before
    // the lookup.
    auto done = update_tool(*d, "  notes\n", library::Consent::allowed(nothing));
    ASSERT_EQ(refusal(done), "updated");
    EXPECT_EQ(*done, listed[0]);
    EXPECT_EQ(slurp(frame / "index.html"), "<p>2026-04-01</p>");
    EXPECT_EQ(slurp(frame / "data" / "notes.txt"), "mine");

    // One update makes one backup, marked automatic and labelled as an update, so it can be told
    // from one made by hand.
    const auto kept = history();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].label, k_update_label);
    EXPECT_TRUE(kept[0].automatic);
    const auto notices = told(rx);
    EXPECT_NE(std::find(notices.begin(), notices.end(), "frames"), notices.end());
    // The space's reload of its session tells "spaces".
    EXPECT_NE(std::find(notices.begin(), notices.end(), "spaces"), notices.end());
    // The installed version now equals the offered one, so nothing is waiting any more.
    EXPECT_TRUE(updates(*d).empty());
    unserve_live(*d, address);
}

TEST_F(FrameUpdates, RefusalsKeepNothingAndChangeNothing) {
    // Both files joined, as they stand before any refusal; compared again at the end to show that
    // neither was touched.
    const std::string before = slurp(frame / "frame.json") + slurp(frame / "index.html");
    // Consent that checks nothing, so the refusals in the table can come only from the id.
    const auto any = library::Consent::unchecked();
    struct Case {
        std::string id;
        std::string refusal;
    };
    // "other" is a proper id without an update; the rest are no ids at all. "../frames/notes"
    // matters most: joined to the frames folder as a path it would lead back to the real notes
    // frame. Unprintable characters are shown escaped in the message.
    const Case cases[] = {
        {"other", "other has no update waiting"},
        {"../frames/notes", "\"../frames/notes\" is not a frame's id"},
        {"no\x01tes", "\"no\\u{1}tes\" is not a frame's id"},
        {"", "\"\" is not a frame's id"},
        {"..", "\"..\" is not a frame's id"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(update_tool(*d, c.id, any)), c.refusal) << c.id;

    // What the frame asks beyond the consent given is refused as such.
    spill(catalog() / "frames" / "notes" / "frame.json",
          R"({"name":"Notes","modified_at":"2026-04-01","frame_type":"Tandem","permissions_backend":{"net":["*"]}})");
    // The rewritten offer asks for the whole network, "*", and this consent excludes just that, so
    // the answer is the demand for consent and not an error text.
    EXPECT_EQ(refusal(update_tool(*d, "notes", library::Consent::no_whole_network())), "needs consent");
    EXPECT_EQ(slurp(frame / "frame.json") + slurp(frame / "index.html"), before);
    EXPECT_EQ(slurp(frame / "data" / "notes.txt"), "mine");
    // The consent refusal came after the frame was kept; the others before.
    EXPECT_EQ(history().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::daemon::frame_updates_test
