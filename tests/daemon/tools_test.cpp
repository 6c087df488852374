// The person's tools, default frames, display and conjure questions in
// process, over a profile with three own spaces and the home: which ids may
// become tools and in what order a refusal is chosen, opening a space with
// a tool, removing frames by source and use, the clean-up of a left space's
// tools, the question routed to the running conjure frame (the real Deno
// runs its code), and a keeper whose save fails changing nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/frames/tools.hpp"
#include "daemon/keeper_settings.hpp"
#include "daemon/sessions/sessions.hpp"
#include "daemon/space_edits.hpp"
#include "daemon/spaces/spaces.hpp"
#include "frames/library.hpp"
#include "model/keeper.hpp"
#include "session_edits_fixture.hpp"

namespace tarnwick::daemon::tools_test {
namespace {

using namespace testing_sessions;

// A manifest that names something under `opens` and sets neither `kind` nor `frame_type`, which is
// enough for set_tools to accept the frame. The tests use it wherever a frame only has to qualify
// as a tool.
constexpr std::string_view k_viewer = R"({"name":"Viewer","opens":[".txt"]})";

// Keeps the order of the list, so comparing its result checks the order of the tools as well as
// their presence.
std::vector<std::string> ids_of(const std::vector<Tool>& listed) {
    std::vector<std::string> out;
    for (const auto& tool : listed) out.push_back(tool.id);
    return out;
}

// Folds both halves of the result into one string, so a table can hold refusals and accepted lists
// in the same column. The brackets keep an accepted empty list, "[]", apart from an empty message;
// two tools come out as "[folders,page]".
std::string outcome(const Result<std::vector<Tool>>& set) {
    if (!set) return set.error().message;
    std::string out;
    for (const auto& id : ids_of(*set)) out += (out.empty() ? "" : ",") + id;
    return "[" + out + "]";
}

// A conjure frame whose server half answers POST /api/ask with its own
// name, the asker and the body's bytes as hex.
std::string conjure_ts(const std::string& name) {
    // The raw string is closed and reopened around `name`, which lands unescaped inside JavaScript
    // string literals, so a name must hold no quote or backslash. The answer reads "<name>
    // <method> <path> <asker> <hex>". If the peer has no user_id the whole peer is printed as
    // JSON, so a failed comparison shows what did arrive. The name is also in the content type,
    // which lets a test check that the header comes through as the frame set it.
    return R"(export default {
  async fetch(request, ctx) {
    const bytes = new Uint8Array(await request.arrayBuffer());
    const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
    return new Response(")" + name + R"( " + request.method + " " + new URL(request.url).pathname + " " +
      (request.peer && request.peer.user_id ? request.peer.user_id : JSON.stringify(request.peer)) + " " + hex,
      { headers: { "content-type": "application/x-)" + name + R"(" } });
  },
};
)";
}

// Adds two things to the session fixture: conjure frames complete enough to run, and a way to make
// saving the person's settings fail and work again in the middle of a test.
struct Tools : SessionEdits {
    // The display name is "<id> frame", deliberately different from the id, so an expected
    // sentence such as "beta frame is starting" proves that the name was used.
    void conjure(const std::string& id) {
        spill(profile() / "frames" / id / "frame.json",
              R"({"name":")" + id + R"( frame","frame_type":"tandem","kind":"conjure"})");
        spill(profile() / "frames" / id / "frame.ts", conjure_ts(id));
        spill(profile() / "frames" / id / "public" / "index.html", "<p>");
    }
    // Makes person.json unwritable: a folder stands where the file goes.
    void block_saves() {
        // The file must go first, because create_directories fails where a regular file stands.
        // The inner folder keeps person.json from being an empty directory, which a plain remove
        // or rename could clear away.
        fs::remove(profile() / "person.json");
        fs::create_directories(profile() / "person.json" / "in-the-way");
    }
    // Needs remove_all, since the folder is not empty. Afterwards there is no person.json at all
    // until the next successful save writes one; the daemon goes on from the settings it holds in
    // memory.
    void unblock_saves() { fs::remove_all(profile() / "person.json"); }
};

// Each frame below differs in the one property that decides its case: what it opens, its
// frame_type, its kind, or whether its manifest parses.
TEST_F(Tools, WhichIdsBecomeToolsAndWhichRefusalComesFirst) {
    library_frame("notes", k_viewer);
    library_frame("folders", R"({"name":"","opens_folders":["photos"]})");
    library_frame("mute", R"({"name":"Mute"})");
    library_frame("webby", R"({"frame_type":"web","opens":[".txt"]})");
    library_frame("brew", R"({"kind":"conjure","opens":[".txt"]})");
    library_frame("page", R"({"kind":"space","opens":[".md"]})");
    library_frame("broken", "{not json");
    struct Case {
        std::vector<std::string> given;
        std::string answer;
    };
    // The first case shows the list being tidied: " notes\t" is trimmed, the second "notes" is
    // dropped as a duplicate and the blank is skipped, leaving one id. In {"notes", "mute"} a
    // single bad id refuses the whole list. The id with a zero byte is built with its length, 6,
    // because a plain literal would end at the zero; the message must carry all six bytes back,
    // and the ten thousand x's uncut.
    const std::vector<Case> cases = {
        {{" notes\t", "notes", ""}, "[notes]"},
        {{"folders", "page"}, "[folders,page]"},
        {{"nothing"}, "no frame called nothing on this device"},
        {{"notes", "mute"}, "mute says nothing about what it opens, so it cannot be a tool"},
        {{"webby"}, "a web frame runs in the browser tab that hosts it, never in your home"},
        {{"brew"}, "brew draws a space or your home; it is not a tool"},
        // The first refusal in the list's order is the one given.
        {{"brew", "webby"}, "brew draws a space or your home; it is not a tool"},
        // The library lists no folder whose manifest does not read.
        {{"broken"}, "no frame called broken on this device"},
        {{"../notes"}, "no frame called ../notes on this device"},
        {{"a/b"}, "no frame called a/b on this device"},
        {{std::string("no\0tes", 6)}, "no frame called " + std::string("no\0tes", 6) + " on this device"},
        {{std::string(10'000, 'x')}, "no frame called " + std::string(10'000, 'x') + " on this device"},
        {{}, "[]"},
    };
    for (const auto& c : cases) {
        // Every case starts from the same stored list, so the check after a refusal compares with
        // a known value and not with what the case before left behind.
        ASSERT_TRUE(set_tools(*d, {"notes"}));
        const auto set = set_tools(*d, c.given);
        // The number of ids given is only a label for telling the cases apart when one fails.
        EXPECT_EQ(outcome(set), c.answer) << c.given.size();
        if (!set) {
            EXPECT_EQ(d->keeper().tools, std::vector<std::string>{"notes"}) << "a refusal changes nothing";
        }
    }

    // The folder-only tool shows its id for an empty name, an empty `opens`.
    ASSERT_TRUE(set_tools(*d, {"folders"}));
    EXPECT_EQ(tools_json(tools(*d)).dump(), R"([{"id":"folders","name":"folders","opens":[],"opens_folders":["photos"]}])");
}

// Covers both sides of the limit: 33 different ids are refused, and taking one off gives exactly
// 32, which is accepted.
TEST_F(Tools, AtMostThirtyTwoAndAGoneFrameOnlyHides) {
    std::vector<std::string> ids;
    for (int i = 0; i < 33; ++i) {
        ids.push_back("t" + std::to_string(i));
        library_frame(ids.back(), k_viewer);
    }
    EXPECT_EQ(outcome(set_tools(*d, ids)), "at most 32 tools");
    // `tools` is optional and was not set before, so a refusal must leave it without a value; an
    // empty list would be a different state.
    EXPECT_FALSE(d->keeper().tools);
    ids.pop_back();
    EXPECT_EQ(set_tools(*d, ids)->size(), 32u);
    // Ten thousand ids are refused at the first unknown one, before the count.
    std::vector<std::string> many(10'000, "t0");
    many.push_back("unknown");
    EXPECT_EQ(outcome(set_tools(*d, many)), "no frame called unknown on this device");

    // Two ways for a listed frame to vanish: t1 loses its folder, t2 keeps its folder but its
    // manifest no longer parses. That leaves 32 - 2 = 30 shown, and t3 moves up to index 1 behind
    // t0.
    fs::remove_all(profile() / "frames" / "t1");
    spill(profile() / "frames" / "t2" / "frame.json", "[");
    const auto listed = ids_of(tools(*d));
    EXPECT_EQ(listed.size(), 30u);
    EXPECT_EQ(listed.at(1), "t3");
    EXPECT_EQ(d->keeper().tools->size(), 32u) << "the list keeps the ids that no longer show";
}

// Sets all three settings to something first, then tries to change each one while saving is
// blocked. A setter that changed memory before it knew the save had worked would be caught by the
// comparisons with `before`.
TEST_F(Tools, AFailedSaveChangesNoSetting) {
    library_frame("notes", k_viewer);
    library_frame("brew", R"({"kind":"conjure"})");
    ASSERT_TRUE(set_tools(*d, {"notes"}));
    ASSERT_TRUE(set_default(*d, "conjure", "brew"));
    keeper::Display shown;
    shown.name = "Ada";
    ASSERT_TRUE(set_display(*d, shown));
    // A copy by value, so later changes in the daemon cannot alter what the test compares with.
    const keeper::Keeper before = d->keeper();
    block_saves();
    EXPECT_FALSE(set_tools(*d, {}));
    EXPECT_FALSE(set_default(*d, "conjure", ""));
    shown.name = "Grace";
    EXPECT_FALSE(set_display(*d, shown));
    const keeper::Keeper after = d->keeper();
    EXPECT_EQ(after.tools, before.tools);
    EXPECT_EQ(after.defaults, before.defaults);
    EXPECT_EQ(after.display.name, "Ada");
    EXPECT_EQ(after.card_at, before.card_at);
    unblock_saves();
    // The same call that failed above now works, which shows that the blocked file was the reason
    // and not the empty list.
    EXPECT_TRUE(set_tools(*d, {}));
    // The person's choice of no tools is stored as an empty list, which is not the same as having
    // no value.
    EXPECT_EQ(d->keeper().tools, std::vector<std::string>{});
}

TEST_F(Tools, DefaultsAreExactKindsOfWhatTheLibraryHolds) {
    library_frame("chatty", R"({"kind":"chat"})");
    library_frame("brew", R"({"kind":"conjure"})");
    struct Case {
        std::string kind;
        std::string frame;
        std::string answer;
    };
    // The frame is trimmed, but the kind must match exactly: "Chat" and "home" are refused before
    // the frame matters. A blank frame clears the default and succeeds even when, as for "space",
    // none was set. A frame of another kind gets the same sentence as one that is not there.
    const std::vector<Case> cases = {
        {"chat", " chatty ", ""},
        {"chat", "brew", "no chat frame called brew in the library"},
        {"Chat", "chatty", "a default is for a space layout, a conjure frame or a chat"},
        {"home", "chatty", "a default is for a space layout, a conjure frame or a chat"},
        {"space", "  ", ""},
        {"conjure", "../brew", "no conjure frame called ../brew in the library"},
    };
    for (const auto& c : cases) {
        const auto set = set_default(*d, c.kind, c.frame);
        EXPECT_EQ(set ? "" : set.error().message, c.answer) << c.kind << " " << c.frame;
    }
    // Compares the whole map, so a refused case that left an entry, or a cleared "space" stored as
    // an empty string, would show here.
    EXPECT_EQ(d->keeper().defaults, (std::map<std::string, std::string>{{"chat", "chatty"}}));
    EXPECT_EQ(*default_of(*d, "chat"), "chatty");
    // A stored default whose frame changed its kind is ignored, not removed.
    spill(profile() / "frames" / "chatty" / "frame.json", R"({"kind":"conjure"})");
    // The kind is checked when the default is read, not only when it is set, so callers must be
    // ready for no value even while the keeper still holds an id.
    EXPECT_FALSE(default_of(*d, "chat"));
    EXPECT_EQ(d->keeper().defaults.at("chat"), "chatty");
}

// Follows `card_at` through a series of edits: it stays 0 while there is no name, takes the
// clock's time once a name is given, and after that must never go back.
TEST_F(Tools, TheCardTimeMovesOnlyForWhatACardShows) {
    keeper::Display shown;
    ASSERT_TRUE(set_display(*d, shown));
    EXPECT_EQ(d->keeper().card_at, 0u) << "an empty display on a fresh keeper makes no card";
    shown.about = "gardener";
    ASSERT_TRUE(set_display(*d, shown));
    // An about text without a name makes no card yet.
    EXPECT_EQ(d->keeper().card_at, 0u);
    shown.name = "  Ada ";
    const auto stored = set_display(*d, shown);
    ASSERT_TRUE(stored);
    // The returned display is the stored one, with the name trimmed.
    EXPECT_EQ(stored->name, "Ada");
    EXPECT_EQ(d->keeper().card_at, 1'700'000'000u);
    shown.location = "Leeds";
    ASSERT_TRUE(set_display(*d, shown));
    EXPECT_EQ(d->keeper().card_at, 1'700'000'000u) << "location counts for nothing";
    // A clock set back still moves the card on.
    clock.set_wall(1'600'000'000'000);
    shown.name = "Ada L";
    ASSERT_TRUE(set_display(*d, shown));
    EXPECT_EQ(d->keeper().card_at, 1'700'000'001u);
    shown.face.hue = 400;
    EXPECT_FALSE(set_display(*d, shown));
    EXPECT_EQ(d->keeper().display.name, "Ada L");
}

TEST_F(Tools, ASpaceIsOpenedWithAToolOnceAndNeverTheHome) {
    library_frame("notes", k_viewer);
    library_frame("other", k_viewer);
    library_frame("chat_connect", R"({"kind":"chat"})");
    ASSERT_TRUE(set_tools(*d, {"notes"}));
    // A second space marked as a home, under an address that is not this person's own home. It is
    // refused just the same, so the rule goes by the space's `home` mark and not just by comparing
    // with one address.
    copy("theirs-home", std::string(52, 'y'), [](space::Space& r) { r.home = true; });
    // A well-formed address for which this profile has no space. The table expects it to be
    // accepted: a tool may be opened for a space that is not held here, while "not-an-address" is
    // refused.
    const std::string unheld = hail::SigningKey::generate().address();
    struct Case {
        std::string tool;
        std::string address;
        std::string answer;
    };
    // "other" is in the library but was not chosen with set_tools, so being installed is not
    // enough. "chat_connect" was not chosen either, yet it is accepted as long as no chat default
    // is set.
    const std::vector<Case> cases = {
        {"notes", home, "a tool opens the files of a space other than your home"},
        {"notes", std::string(52, 'y'), "a tool opens the files of a space other than your home"},
        {"notes", "not-an-address", "a tool opens the files of a space other than your home"},
        {"other", address, "other is not one of your tools"},
        {"notes", unheld, ""},
        {"chat_connect", address, ""},
    };
    for (const auto& c : cases) {
        const auto opened = tool_for(*d, c.tool, c.address);
        EXPECT_EQ(opened ? "" : opened.error().message, c.answer) << c.tool << " " << c.address;
    }
    // The loop has not opened "notes" for this address, so the first call seats the session and
    // the second must find it again.
    const auto first = tool_for(*d, "notes", address);
    const auto again = tool_for(*d, "notes", address);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->id, again->id);
    EXPECT_EQ(first->home, home);
    // Counts in the stored home record, since equal ids alone would not show a second session left
    // behind.
    std::size_t seated = 0;
    for (const auto& s : record("home").sessions) seated += s.frame == "notes" && s.for_ == address;
    EXPECT_EQ(seated, 1u);
    // With a chat default set, "chat_connect" is a tool no longer.
    library_frame("chatty", R"({"kind":"chat"})");
    ASSERT_TRUE(set_default(*d, "chat", "chatty"));
    EXPECT_EQ(tool_for(*d, "chat_connect", mine).error().message, "chat_connect is not one of your tools");
}

// Tells apart where a frame comes from (the profile's own folder, a built-in id, a linked folder
// outside) and whether sessions still use it; each combination has its own answer.
TEST_F(Tools, RemovalBySourceAndUse) {
    library_frame("notes", k_viewer);
    library_frame("used", k_viewer);
    library_frame("poll", R"({"name":"Poll"})");  // a built-in id: shipped
    const fs::path outside = temp() / "outside" / "linkedone";
    spill(outside / "frame.json", R"({"name":"Linked"})");
    // Links the outside folder into the library, so removing the frame must drop the link and
    // leave the files.
    ASSERT_TRUE(library::set_external(profile(), {outside}));
    space::Session used;
    used.id = "u1";
    used.frame = "used";
    // The same session goes into two spaces, which is where the "2 spaces" in the refusal comes
    // from.
    put_record("plain", [&](space::Space& r) { r.sessions.push_back(used); });
    put_record("mine", [&](space::Space& r) { r.sessions.push_back(used); });
    struct Case {
        std::string id;
        Removal::Kind kind;
        std::string sentence;
    };
    // Unlike set_tools, removal does not trim: " notes" is not found, and the frame is still there
    // for the last case to remove. "poll" is refused although the profile has a folder of that id.
    const std::vector<Case> cases = {
        {" notes", Removal::not_found, ""},
        {"used", Removal::refused, "It runs in 2 spaces. Take it out of them first."},
        {"poll", Removal::refused, "It came with Tarnwick. It stays."},
        {"linkedone", Removal::removed, ""},
        {"notes", Removal::removed, ""},
    };
    for (const auto& c : cases) {
        const auto removed = remove_tool(*d, c.id);
        // A refusal is still a successful result; the kind and sentence carry the answer, so
        // callers must look at the kind before taking the frame as gone.
        ASSERT_TRUE(removed) << removed.error().message;
        EXPECT_EQ(removed->kind, c.kind) << c.id;
        EXPECT_EQ(removed->sentence, c.sentence) << c.id;
    }
    EXPECT_FALSE(fs::exists(profile() / "frames" / "notes"));
    EXPECT_TRUE(fs::exists(outside / "frame.json")) << "a linked folder stays where it is";
    EXPECT_TRUE(library::external(profile()).empty());
    // Takes the frame out of one of its two spaces, so the count drops to one and the sentence
    // switches to the singular.
    put_record("mine", [](space::Space& r) { r.sessions.clear(); });
    EXPECT_EQ(remove_tool(*d, "used")->sentence, "It runs in 1 space. Take it out of that space first.");
}

TEST_F(Tools, LeavingASpaceDropsItsToolsOnly) {
    library_frame("notes", k_viewer);
    library_frame("pics", R"({"opens":[".jpg"]})");
    ASSERT_TRUE(set_tools(*d, {"notes", "pics"}));
    const auto a = tool_for(*d, "notes", address);
    const auto b = tool_for(*d, "pics", address);
    const auto c = tool_for(*d, "notes", mine);
    ASSERT_TRUE(a && b && c);
    // Of the three sessions in the home, a and b are for `address` and c is for `mine`. Sharing
    // the frame "notes" with a must not cost c its place: the match is on the space, not the
    // frame.
    drop_tools_for(*d, address);
    std::vector<std::string> left;
    for (const auto& s : record("home").sessions) left.push_back(s.id);
    EXPECT_EQ(left, std::vector<std::string>{c->id});
}

TEST_F(Tools, AgentsWorkOnlyInASpaceHeldHere) {
    ASSERT_TRUE(d->change_keeper([&](keeper::Keeper& k) { k.ai_work = keeper::AiWork{true, address}; }));
    EXPECT_EQ(ai_work(*d).space, address);
    // The folder goes without the daemon being told, so ai_work has to check at each reading
    // whether the space is still held. It then leaves out the space but keeps the person's choice
    // that work is on.
    fs::remove_all(folder_of("plain"));
    const keeper::AiWork after = ai_work(*d);
    EXPECT_TRUE(after.on);
    EXPECT_FALSE(after.space);
    EXPECT_EQ(after.serialize().dump(), R"({"on":true})");
}

TEST_F(Tools, AQuestionGoesToTheRunningConjureFrame) {
    real_arbiter();
    conjure("alpha");
    conjure("beta");
    // Kept because the end of the test edits this live home's list of runs by hand.
    auto live = raise(home);
    // None runs and no default: nothing to ask.
    auto asked = ask(*d, "q");
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->status, 409);
    EXPECT_EQ(asked->content_type, k_plain_utf8);
    EXPECT_EQ(asked->body, "no conjure frame is running in your home");
    // A default with no session in the home is added and asked to come back.
    ASSERT_TRUE(set_default(*d, "conjure", "beta"));
    // This first ask only adds beta's session and answers 409; the question itself is not kept, so
    // the asker has to send it again.
    asked = ask(*d, "q");
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->status, 409);
    EXPECT_EQ(asked->body, "beta frame is starting in your home — ask again in a moment");
    ASSERT_TRUE(add_session(*d, home, "alpha", ""));
    // Two running: the default's gets the question, byte for byte, as the person.
    const std::string binary("\x00\xff{\"question\"", 13);
    asked = ask(*d, binary);
    ASSERT_TRUE(asked) << asked.error().message;
    EXPECT_EQ(asked->status, 200);
    EXPECT_EQ(asked->content_type, "application/x-beta");
    EXPECT_EQ(asked->body, "beta POST /api/ask " + d->user_did() + " 00ff7b227175657374696f6e22");
    // Without a default, the first in the home's order.
    ASSERT_TRUE(set_default(*d, "conjure", ""));
    asked = ask(*d, "");
    ASSERT_TRUE(asked);
    // Read from the record instead of written down, so the test holds to the home's own order
    // whichever frame comes first there.
    const std::string first = record("home").sessions.at(0).frame;
    EXPECT_TRUE(asked->body.starts_with(first + " POST")) << asked->body;
    // A session without code running here is never chosen.
    stop_frames(*d, home, record("home"));
    // Takes the runs out of the live list while the sessions stay in the home's record, giving
    // sessions that are seated but have no code running.
    for (const auto& s : record("home").sessions) live->runs.write([&](auto& runs) {
        std::erase_if(runs, [&](const auto& run) { return run->id == s.id; });
    });
    ASSERT_TRUE(set_default(*d, "conjure", "beta"));
    asked = ask(*d, "q");
    ASSERT_TRUE(asked);
    // Beta already has a session here, so the answer is that nothing is running and not that beta
    // is starting, as it was when the session had to be added.
    EXPECT_EQ(asked->body, "no conjure frame is running in your home");
}

}  // namespace
}  // namespace tarnwick::daemon::tools_test
