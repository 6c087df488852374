// Pointing and removing frame sessions through a real `tarnwick` door: the
// person's own device points a session of a library frame at a file with
// FRAME.OPEN and removes a running session with a frame's DELETE; hidden
// and `_library` paths and a frame that opens nothing are refused with
// nothing written, and the home keeps its only conjure frame.

#include <gtest/gtest.h>

#include "copy_fixture.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/space.hpp"
#include "peer/streams.hpp"
#include "temp_folder.hpp"

namespace tarnwick::testing::session_edits_program_test {
namespace {

namespace fs = std::filesystem;

// The fixture sends raw request lines to the door and compares the whole answer, status and text,
// then reads the record from disk to see what was really written. Changes a test makes to a record
// itself go through with_sessions, with the program stopped.
class SessionEditsProgram : public CopyFixture {
protected:
    using Answer = std::pair<std::uint16_t, std::string>;
    // The address is a parameter because one door serves several spaces: the same port and pin
    // lead to the served space or to the home. A request that gets no reply comes back as status 0
    // with the error's text, so it can't equal an expected answer and the failure prints the
    // reason.
    Answer ask_at(const std::string& at, const hail::CapabilityKey& key, const std::string& token,
                  const std::string& line) {
        const std::string door = "wt://127.0.0.1:" + std::to_string(door_port()) + "/" + at + "#" + base64url_encode(pin);
        // The token goes last on the line, so tests write their lines without it: "FRAME.OPEN v"
        // is sent as "FRAME.OPEN v s:" followed by the token.
        auto reply = peer::wt::request(door, at, key, line + " s:" + token, std::string_view());
        if (!reply) return {0, reply.error().message()};
        return {reply->status, reply->body};
    }
    Answer ask(const std::string& line) { return ask_at(address, *cap, own_token, line); }
    std::string meta() const { return slurp(served() / "_meta" / "space.json"); }
    // Stops the program, changes the served space's record, and runs it
    // again, signed in afresh.
    void with_sessions(const fs::path& space, const std::vector<space::Session>& sessions) {
        // The record is loaded, extended and saved as a whole, so the program must not be writing
        // it meanwhile. The guard lets a caller come here with no program running.
        if (owner) stop_owner();
        auto record = space::Space::load(space);
        ASSERT_TRUE(record) << record.error().message;
        for (const auto& s : sessions) record->sessions.push_back(s);
        ASSERT_TRUE(record->save(space));
        start_owner();
        forget_ways();
        // A failed sign-in becomes an empty token, which the next check turns into a fatal
        // failure. That ends only this helper, so callers check HasFatalFailure before going on.
        own_token = peer::sign_in(way(), address, *cap, peer::Signer{person, std::nullopt, *person_key}).value_or("");
        ASSERT_FALSE(own_token.empty()) << owner->err();
    }
    // Only the id and the frame's name are set; the name matches a folder under the profile's
    // `frames`.
    static space::Session library(std::string id, std::string frame) {
        space::Session s;
        s.id = std::move(id);
        s.frame = std::move(frame);
        return s;
    }
};

TEST_F(SessionEditsProgram, FrameOpenAndAFramesRemovalThroughTheDoor) {
    // The two frames differ in "opens": viewer takes md files, while blind declares none and so
    // gets "b opens nothing" below.
    spill(folder() / "frames" / "viewer" / "frame.json", R"({"name":"Viewer","kind":"space","opens":["md"]})");
    spill(folder() / "frames" / "viewer" / "index.html", "<p>viewer</p>");
    spill(folder() / "frames" / "blind" / "frame.json", R"({"name":"Blind","kind":"space"})");
    spill(folder() / "frames" / "blind" / "index.html", "<p>blind</p>");
    spill(served() / "docs" / "notes.md", "# notes");
    with_sessions(served(), {library("v", "viewer"), library("b", "blind")});
    ASSERT_FALSE(HasFatalFailure());

    // Taken after the restart, so that only the refused requests lie between the two readings.
    const std::string before = meta();
    // Neither .hidden/x.md nor docs/gone.md is created here, yet their answers differ: a path is
    // judged by its form before it is looked up. docs/_library shows the reserved name is refused
    // below the top level too, and ../v fails as an id, so it gets the usage line.
    const std::vector<std::pair<std::string, Answer>> refused = {
        {"FRAME.OPEN v .hidden/x.md", {400, ".hidden/x.md is not a file or folder of the space"}},
        {"FRAME.OPEN v _library/viewer", {400, "_library/viewer is not a file or folder of the space"}},
        {"FRAME.OPEN v docs/_library", {400, "docs/_library is not a file or folder of the space"}},
        {"FRAME.OPEN v ../etc", {400, "../etc is not a file or folder of the space"}},
        {"FRAME.OPEN v docs/gone.md", {400, "nothing called docs/gone.md in this space"}},
        {"FRAME.OPEN b docs/notes.md", {400, "b opens nothing"}},
        {"FRAME.OPEN nobody docs/notes.md", {400, "no frame nobody in this space"}},
        {"FRAME.OPEN ../v docs", {400, "FRAME.OPEN <id> [<path>]"}},
    };
    for (const auto& [line, want] : refused) EXPECT_EQ(ask(line), want) << line;
    EXPECT_EQ(meta(), before) << "nothing written";

    EXPECT_EQ(ask("FRAME.OPEN v docs/notes.md"), Answer(200, "ok")) << owner->err();
    auto record = space::Space::load(served());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->session("v")->open, "docs/notes.md");
    // Without a path the request clears what the session had open.
    EXPECT_EQ(ask("FRAME.OPEN v"), Answer(200, "ok"));
    EXPECT_FALSE(space::Space::load(served())->session("v")->open) << "cleared";

    // A running session removes itself; naming another is the drawer's.
    EXPECT_EQ(ask("GET /frames/b/"), Answer(200, "<p>blind</p>")) << owner->err();
    // The path names v as the asking session and b as its target, unlike the plain /frames/b
    // below.
    EXPECT_EQ(ask("DELETE /frames/v/frames/b"), Answer(403, "only the page that draws a space manages it"));
    EXPECT_TRUE(space::Space::load(served())->session("b"));
    EXPECT_EQ(ask("DELETE /frames/b"), Answer(200, "removed")) << owner->err();
    EXPECT_EQ(ask("GET /frames/b/"), Answer(404, "no such frame in this space"));
    EXPECT_EQ(ask("DELETE /frames/v"), Answer(200, "removed"));
    EXPECT_EQ(ask("GET /frames/v/"), Answer(404, "no such frame in this space"));
    record = space::Space::load(served());
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->session("v"));
    EXPECT_FALSE(record->session("b"));
}

TEST_F(SessionEditsProgram, TheHomeKeepsItsOnlyConjureFrame) {
    spill(folder() / "frames" / "conjure_cauldron" / "frame.json", R"({"name":"Conjure","kind":"conjure"})");
    spill(folder() / "frames" / "conjure_cauldron" / "index.html", "<p>conjure</p>");
    fs::path home;
    std::optional<hail::CapabilityKey> home_cap;
    std::string home_address;
    // The block below opens the same profile in this process, so the program has to be stopped
    // first; the daemon is gone at the block's end, before with_sessions starts the program again.
    stop_owner();
    {
        auto d = daemon::Daemon::make(folder(), daemon::ListenAddress{}, {});
        ASSERT_TRUE(d) << d.error().message;
        const auto found = daemon::home(**d);
        ASSERT_TRUE(found);
        home = found->folder;
        home_address = found->address;
        // The home has its own capability key, kept in the vault under its record's index; a
        // missing one leaves home_cap empty for the check below.
        if (const auto bytes = (*d)->vault().get("cap/" + std::to_string(found->record.index)))
            home_cap.emplace(std::span<const std::uint8_t, 32>(bytes->data(), 32));
    }
    ASSERT_FALSE(home.empty()) << "the program made a home";
    ASSERT_TRUE(home_cap);
    with_sessions(home, {library("conj", "conjure_cauldron")});
    ASSERT_FALSE(HasFatalFailure());
    forget_ways();
    const std::string home_way =
        "wt://127.0.0.1:" + std::to_string(door_port()) + "/" + home_address + "#" + base64url_encode(pin);
    // own_token came from signing in at the served space's address, so the home gets a sign-in of
    // its own with its own key.
    const std::string token =
        peer::sign_in(home_way, home_address, *home_cap, peer::Signer{person, std::nullopt, *person_key}).value_or("");
    ASSERT_FALSE(token.empty()) << owner->err();

    const std::string before = slurp(home / "_meta" / "space.json");
    EXPECT_EQ(ask_at(home_address, *home_cap, token, "DELETE /frames/conj"),
              Answer(409, "the conjure frame that came with Tarnwick stays in your home"))
        << owner->err();
    EXPECT_EQ(slurp(home / "_meta" / "space.json"), before);
    // The refusal must also leave the session running, which the unchanged record alone would not
    // show.
    EXPECT_EQ(ask_at(home_address, *home_cap, token, "GET /frames/conj/"), Answer(200, "<p>conjure</p>"));
}

}  // namespace
}  // namespace tarnwick::testing::session_edits_program_test
