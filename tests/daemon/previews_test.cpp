// Previews in process over a profile with three own spaces and the home:
// one trial space shared by every preview and discarded with the last, the
// look's copy and its refusals, its bounds, a source swapped for a link
// between the count and the copy, the trial space removed while its rows
// are read or held, previews past their minutes, and frames fetched from a folder
// catalog for previews only.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "frames/library.hpp"
#include "model/row_keys.hpp"
#include "session_edits_fixture.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon::previews_test {
namespace {

using namespace testing_sessions;

// Flattens both ways a frame call can fail into one string, so tests compare or print a single
// text. The second branch relies on NeedsConsent being the only other alternative, because
// std::get throws on a mismatch.
std::string failure_of(const FrameFailure& failure) {
    if (const auto* error = std::get_if<Error>(&failure)) return error->message;
    return "needs consent: " + std::get<library::NeedsConsent>(failure).message();
}

// Adds to the session fixture a frame with the id notes, whose manifest opens .txt, .jpg and any
// folder. The tests that give a look depend on those entries, since their looks are a text file or
// a folder.
struct Previews : SessionEdits {
    void SetUp() override {
        SessionEdits::SetUp();
        library_frame("notes", R"({"name":"Notes","opens":[".txt",".jpg"],"opens_folders":["*"]})");
    }
    // Passes the fixture's empty access as the consent and an empty last argument, and hands the
    // result back unopened so that a test can check either side of it.
    FrameResult<ordered_json> start(const std::string& frame, std::optional<std::uint64_t> minutes = std::nullopt,
                                    const std::optional<space::LookData>& look = std::nullopt) {
        return preview(*d, frame, library::Consent::allowed(nothing), minutes, look, "");
    }
    // Uses EXPECT because ASSERT macros need a function returning void. On a failure it records
    // the reason and returns an empty id, so the calling test carries on.
    std::string started(const std::string& frame, std::optional<std::uint64_t> minutes = std::nullopt,
                        const std::optional<space::LookData>& look = std::nullopt) {
        auto answer = start(frame, minutes, look);
        EXPECT_TRUE(answer) << (answer ? "" : failure_of(answer.error()));
        return answer ? (*answer)["session"].get<std::string>() : "";
    }
    // A preview that does start comes back as the word "started", which matches no expected
    // refusal and so fails the comparison. That preview is then left running.
    std::string refused(const std::string& frame, const std::optional<space::LookData>& look) {
        auto answer = start(frame, std::nullopt, look);
        return answer ? "started" : failure_of(answer.error());
    }
    fs::path trial_folder() const { return profile() / "spaces" / "_try"; }
    // The vault names that belong to the trial space at that address.
    std::vector<std::string> trial_slots(const std::string& address, std::uint64_t index) {
        std::vector<std::string> out;
        for (const auto& [name, value] : d->vault().rows_but({}))
            if (trial_slot(name, address, index)) out.push_back(name);
        return out;
    }
    // A catalog folder of this computer offering a frame of that id.
    void catalog_with(const std::string& id, std::string_view manifest) {
        // The ASSERTs below leave only this helper when they fail, not the test that called it.
        // The frame's id is the folder's name, while the manifest holds just its display name.
        spill(temp() / "catalog" / id / "frame.json", manifest);
        spill(temp() / "catalog" / id / "public" / "index.html", "<p>");
        // The built-in catalog is left out: tests reach nothing beyond loopback.
        ASSERT_TRUE(set_catalog(*d, library::builtin_catalog(), false));
        ASSERT_TRUE(set_catalog(*d, (temp() / "catalog").string(), true));
    }
    // Left as built by default, so consenting to it grants no hosts: a frame whose manifest asks
    // for the whole network is still refused with it.
    manifest::Access nothing;
};

TEST_F(Previews, OneTrialSpaceForEveryPreviewGoneWithTheLast) {
    auto first = start("notes");
    ASSERT_TRUE(first) << failure_of(first.error());
    std::vector<std::string> keys;
    // An ordered_json iterates in insertion order, so comparing the lists pins the order of the
    // answer's keys as well as their names.
    for (const auto& [key, value] : first->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"link", "minutes", "session", "space"}));
    const std::string one = (*first)["session"];
    const std::string address = (*first)["space"];
    // No limit asked for is answered as 0 minutes, and the preview's row holds the same 0.
    EXPECT_EQ((*first)["minutes"], 0);
    EXPECT_TRUE((*first)["link"].get<std::string>().ends_with("/frames/" + one));

    const std::string two = started("notes", 5);
    const auto kept = trial(*d);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->address, address);
    EXPECT_EQ(kept->folder, trial_folder());
    EXPECT_EQ(kept->record.name, "Trying");
    const auto running = previews(*d);
    ASSERT_EQ(running.size(), 2u);
    EXPECT_EQ(running.at(one).frame, "notes");
    EXPECT_FALSE(running.at(one).fetched);
    EXPECT_EQ(running.at(one).minutes, 0u);
    EXPECT_EQ(running.at(two).minutes, 5u);
    // The row keeps seconds while the clock counts milliseconds, hence the division. The equality
    // needs the test clock to stand still since the start.
    EXPECT_EQ(running.at(two).since, clock.now_ms() / 1000);
    // Shows that the vault does hold names for this space while it lives. Without it, the check
    // for none after the last end would pass even if none were ever written.
    EXPECT_FALSE(trial_slots(address, kept->record.index).empty());

    ASSERT_TRUE(end_preview(*d, one));
    ASSERT_TRUE(trial(*d));
    EXPECT_EQ(previews(*d).size(), 1u);
    // Ending the same preview twice is an error and not a silent success, and the other preview is
    // untouched by it.
    const auto again = end_preview(*d, one);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, one + " is not a preview of this device");

    ASSERT_TRUE(end_preview(*d, two));
    EXPECT_FALSE(trial(*d));
    EXPECT_FALSE(fs::exists(trial_folder()));
    // The address and index come from the value read while the space existed, as by now trial()
    // has nothing to give.
    EXPECT_TRUE(trial_slots(address, kept->record.index).empty());
    EXPECT_TRUE(previews(*d).empty());

    auto next = start("notes");
    ASSERT_TRUE(next);
    // The folder's path is the same for each trial space, but the address is new, so nothing kept
    // under the old address can be taken for the new space's.
    EXPECT_NE((*next)["space"], address);
}

TEST_F(Previews, MinutesAsHeld) {
    // Minutes asked for are held within 1 to 60: 0 is raised to 1 and 600 cut to 60. Only leaving
    // them out gives 0, so asking for 0 does not make a preview without an end.
    const std::vector<std::pair<std::optional<std::uint64_t>, int>> cases = {{std::nullopt, 0}, {0, 1}, {600, 60}};
    for (const auto& [asked, held] : cases) {
        auto answer = start("notes", asked);
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["minutes"], held);
        EXPECT_EQ(previews(*d).at((*answer)["session"]).minutes, static_cast<std::uint32_t>(held));
    }
}

TEST_F(Previews, ALookCopiesOnlyTheVisibleFilesDirectlyInItsFolder) {
    spill(folder / "photos" / "a.jpg", "jpeg");
    spill(folder / "photos" / ".hidden", "no");
    spill(folder / "photos" / "deeper" / "b.jpg", "no");
    // The link points at a file in the same folder, so its target is within the space. It must be
    // left out for being a link, not for where it leads.
    fs::create_symlink(folder / "photos" / "a.jpg", folder / "photos" / "also.jpg");
    // Opening a pipe that has no writer blocks, so a copy that opened each entry before checking
    // its kind would hang here.
    ASSERT_EQ(::mkfifo((folder / "photos" / "pipe").c_str(), 0600), 0);
    // Bound at a short path, then moved in: the space's path is too long
    // for a socket's address.
    const int unix_socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed first because the copy below brings no terminating null: the zeros after the path end
    // it.
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    const std::string socket_path = "/tmp/tw-look-" + std::to_string(::getpid());
    std::copy(socket_path.begin(), socket_path.end(), at.sun_path);
    ASSERT_EQ(::bind(unix_socket, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // The entry stays a socket after the move. A rename cannot cross file systems, so the space's
    // folder has to be on the same one as /tmp.
    fs::rename(socket_path, folder / "photos" / "sock");
    fs::create_directories(folder / "empty");
    spill(folder / "notes.txt", "plain");

    const std::string photos = started("notes", std::nullopt, space::LookData{address, "photos"});
    std::vector<std::string> copied;
    // A preview's id names its folder in the trial space, and the look is copied below it under
    // its own name, here <id>/photos.
    for (const auto& entry : fs::directory_iterator(trial_folder() / photos / "photos"))
        copied.push_back(entry.path().filename().string());
    EXPECT_EQ(copied, std::vector<std::string>{"a.jpg"});
    EXPECT_EQ(slurp(trial_folder() / photos / "photos" / "a.jpg"), "jpeg");
    const auto kept = trial(*d);
    ASSERT_TRUE(kept);
    const auto session = std::ranges::find(kept->record.sessions, photos, &space::Session::id);
    ASSERT_NE(session, kept->record.sessions.end());
    // The session opens on the copy, with a path relative to the trial space, not on the original
    // in the person's space.
    EXPECT_EQ(session->open, photos + "/photos");

    // A folder with nothing to copy is still a valid look: its empty copy has to be made, or the
    // session would have nothing to open.
    const std::string empty = started("notes", std::nullopt, space::LookData{address, "empty"});
    EXPECT_TRUE(fs::is_directory(trial_folder() / empty / "empty"));
    EXPECT_TRUE(fs::is_empty(trial_folder() / empty / "empty"));
    // A look at a single file lands directly in the preview's folder, with no folder in between.
    const std::string file = started("notes", std::nullopt, space::LookData{address, "notes.txt"});
    EXPECT_EQ(slurp(trial_folder() / file / "notes.txt"), "plain");

    // Ending the one keeps the others, and takes its copy away.
    ASSERT_TRUE(end_preview(*d, photos));
    EXPECT_FALSE(fs::exists(trial_folder() / photos));
    EXPECT_TRUE(fs::exists(trial_folder() / file / "notes.txt"));
    ::close(unix_socket);
}

TEST_F(Previews, ALookRefusedLeavesNoPreview) {
    spill(folder / "docs" / "a.txt", "a");
    fs::create_directories(temp() / "elsewhere");
    spill(temp() / "elsewhere" / "secret.txt", "secret");
    fs::create_symlink(temp() / "elsewhere", folder / "out");
    // Each refusal has its own text, so a case cannot pass by failing for another reason. The
    // string with a null inside is given its length of 5, since without it the literal would end
    // at "do"; the message must carry all five characters. In the out case the file itself is a
    // plain one: the link is the folder on the way to it.
    const std::vector<std::pair<space::LookData, std::string>> cases = {
        {{address, "missing"}, "nothing called missing here"},
        {{address, "docs/none.txt"}, "nothing called docs/none.txt here"},
        {{address, ".git/config"}, ".git/config is not a file or folder of the space"},
        {{address, "../plain"}, "../plain is not a file or folder of the space"},
        {{address, "_meta/space.json"}, "_meta/space.json is not a file or folder of the space"},
        {{address, std::string("do\0cs", 5)}, std::string("do\0cs", 5) + " is not a file or folder of the space"},
        {{address, "out/secret.txt"}, "out/secret.txt is linked in"},
        {{"nobody0000", "docs"}, "this device did not join nobody0000"},
    };
    for (const auto& [look, expected] : cases) {
        EXPECT_EQ(refused("notes", look), expected) << look.path;
        // Checked in each round, because a failed look must also take back the trial space when no
        // other preview uses it.
        EXPECT_FALSE(trial(*d)) << look.path;
    }
    // With another preview running, only the failed one goes.
    const std::string stays = started("notes");
    EXPECT_EQ(refused("notes", space::LookData{address, "missing"}), "nothing called missing here");
    ASSERT_TRUE(trial(*d));
    EXPECT_EQ(trial(*d)->record.sessions.size(), 1u);
    EXPECT_EQ(previews(*d).begin()->first, stays);
}

TEST_F(Previews, TheLooksBoundsExactlyAndOnePast) {
    // Only the first file gets a size and the others stay empty, so the folder's total is exactly
    // the given bytes. Growing a file by resizing avoids writing the 20 MB out.
    auto fill = [&](const std::string& name, std::size_t files, std::uint64_t bytes) {
        const fs::path at = folder / name;
        fs::create_directories(at);
        for (std::size_t i = 0; i < files; ++i) {
            const fs::path file = at / ("f" + std::to_string(i));
            spill(file, "");
            fs::resize_file(file, i == 0 ? bytes : 0);
        }
    };
    const std::string refusal = " is too big to try a frame on a copy of: at most 200 files and 20 MB";
    // The bound of 20 MB is 20 * 1024 * 1024 = 20,971,520 bytes. This folder meets both limits at
    // once and must still be copied.
    fill("at_bounds", 200, 20'971'520);
    // Each of these two folders breaks one limit alone: 201 files with 0 bytes, then 2 files with
    // one byte too many.
    fill("one_file_more", 201, 0);
    fill("one_byte_more", 2, 20'971'521);
    const std::string ok = started("notes", std::nullopt, space::LookData{address, "at_bounds"});
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(trial_folder() / ok / "at_bounds")) ++count;
    EXPECT_EQ(count, 200u);
    // The strings are built from the literals here so that the name can be joined to the refusal.
    // The preview at the bounds keeps running, so one session and one row must remain after each
    // refusal.
    for (const std::string name : {"one_file_more", "one_byte_more"}) {
        EXPECT_EQ(refused("notes", space::LookData{address, name}), name + refusal);
        ASSERT_EQ(trial(*d)->record.sessions.size(), 1u);
        EXPECT_EQ(previews(*d).size(), 1u);
    }
    // Looks at the disk itself: a refused look could drop its session and row yet leave a
    // half-made copy behind. The space's own _meta folder is not a preview's and is skipped.
    std::size_t folders = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(trial_folder()))
        if (entry.path().filename() != "_meta") ++folders;
    EXPECT_EQ(folders, 1u);
}

TEST_F(Previews, PastTheirMinutesOnly) {
    const std::uint64_t t = clock.now_ms() / 1000;
    const std::string minute = started("notes", 1);
    const std::string forever = started("notes");
    // A preview of 1 minute started at t is still kept at t + 60 and ended at t + 61, so the limit
    // must be passed, not just reached.
    end_stale_previews(*d, t + 60);
    EXPECT_EQ(previews(*d).size(), 2u);
    end_stale_previews(*d, t + 61);
    ASSERT_EQ(previews(*d).size(), 1u);
    EXPECT_EQ(previews(*d).begin()->first, forever);
    // With 0 minutes held, no amount of elapsed time ends the preview.
    end_stale_previews(*d, t + 1'000'000);
    EXPECT_EQ(previews(*d).size(), 1u);
    EXPECT_FALSE(previews(*d).contains(minute));
}

TEST_F(Previews, AFrameFetchedForPreviewsGoesWithTheLastOfThem) {
    catalog_with("sketch", R"({"name":"Sketch"})");
    const std::string one = started("sketch");
    EXPECT_TRUE(fs::exists(profile() / "frames" / "sketch" / "frame.json"));
    // The frame is already on disk at this second start, but only because a preview fetched it, so
    // this one is marked as fetched too. If it were not, the frame could outlive both.
    const std::string two = started("sketch");
    EXPECT_TRUE(previews(*d).at(one).fetched);
    EXPECT_TRUE(previews(*d).at(two).fetched);
    ASSERT_TRUE(end_preview(*d, one));
    EXPECT_TRUE(fs::exists(profile() / "frames" / "sketch"));
    ASSERT_TRUE(end_preview(*d, two));
    EXPECT_FALSE(fs::exists(profile() / "frames" / "sketch"));

    // The person's own install while a preview runs keeps the frame.
    const std::string three = started("sketch");
    auto kept = install(*d, "sketch", library::Consent::allowed(nothing));
    ASSERT_TRUE(kept) << failure_of(kept.error());
    // Installing clears the mark on the preview already running, which is what stops its end from
    // deleting a frame the person has chosen to keep.
    EXPECT_FALSE(previews(*d).at(three).fetched);
    ASSERT_TRUE(end_preview(*d, three));
    EXPECT_TRUE(fs::exists(profile() / "frames" / "sketch" / "frame.json"));
}

TEST_F(Previews, AnAgentNeverFetchesAFrameThatReachesTheWholeNetwork) {
    catalog_with("crawler", R"({"name":"Crawler","permissions_backend":{"net":["*"]}})");
    manifest::Access all;
    all.net = {"*"};
    // The refusal comes as NeedsConsent and not as a plain error, both for the agent's consent and
    // for one that grants nothing. Only a consent naming "*" lets the same frame start.
    auto agent = preview(*d, "crawler", library::Consent::no_whole_network(), std::nullopt, std::nullopt, "bot");
    ASSERT_FALSE(agent);
    EXPECT_TRUE(std::holds_alternative<library::NeedsConsent>(agent.error()));
    auto silent = preview(*d, "crawler", library::Consent::allowed(nothing), std::nullopt, std::nullopt, "");
    ASSERT_FALSE(silent);
    EXPECT_TRUE(std::holds_alternative<library::NeedsConsent>(silent.error()));
    // Has to come before the allowed start, which fetches the frame. It shows that the two
    // refusals left nothing on disk.
    EXPECT_FALSE(fs::exists(profile() / "frames" / "crawler"));
    auto allowed = preview(*d, "crawler", library::Consent::allowed(all), std::nullopt, std::nullopt, "");
    ASSERT_TRUE(allowed) << failure_of(allowed.error());
}

TEST_F(Previews, EndingAllDiscardsALeftoverTrialSpaceAndWhatItFetched) {
    catalog_with("sketch", R"({"name":"Sketch"})");
    started("sketch");
    started("notes");
    const auto kept = trial(*d);
    ASSERT_TRUE(kept);
    // One call ends previews of two kinds of frame: sketch was fetched for a preview and goes,
    // while notes was there before and stays.
    end_previews(*d);
    EXPECT_FALSE(trial(*d));
    EXPECT_FALSE(fs::exists(trial_folder()));
    EXPECT_FALSE(fs::exists(profile() / "frames" / "sketch"));
    EXPECT_TRUE(fs::exists(profile() / "frames" / "notes"));
    EXPECT_TRUE(trial_slots(kept->address, kept->record.index).empty());
    end_previews(*d);  // nothing left: nothing to do
}

// The room reads its lists of previews on every notice, on its own threads:
// a read that found the trial space just before its last preview ended
// opens the space's row log while the folder is being deleted, and the
// folder must go all the same, with the end answered as done.
TEST_F(Previews, TheLastEndRemovesTheTrialSpaceWhileItsRowsAreRead) {
    // Atomic because this thread writes it while the reader polls it.
    std::atomic<bool> done{false};
    // Nothing between here and the join may leave the test early: destroying a thread that can
    // still be joined ends the whole process. That is why failures are gathered in a list and not
    // asserted inside the loop.
    std::thread reader([&] {
        while (!done) (void)previews(*d);
    });
    std::vector<std::string> left;
    // The overlap depends on timing, so up to 100 rounds are tried; three failures are enough to
    // stop.
    for (int i = 0; i < 100 && left.size() < 3; ++i) {
        const std::string one = started("notes");
        const auto ended = end_preview(*d, one);
        if (!ended || fs::exists(trial_folder())) {
            left.push_back(ended ? "left " + trial_folder().string() : ended.error().message);
            // Clears what this round left, so that the next one is judged on its own and does not
            // report the same folder again.
            fs::remove_all(trial_folder());
        }
    }
    done = true;
    reader.join();
    EXPECT_EQ(left, std::vector<std::string>{});
}

// A reader holds the trial space's row log past its last preview's end, as
// a visit still open does: the next start makes its own log at the same
// path, its rows there on disk, and the old log takes no more writes.
TEST_F(Previews, AStartAfterTheLastEndNeverWritesToTheGoneLog) {
    const std::string one = started("notes");
    // This handle stays in scope to the end of the test, so the old log remains open through the
    // removal and the next start.
    auto held = store_on_disk_at(*d, trial_folder());
    ASSERT_TRUE(held) << held.error().message;
    const auto ended = end_preview(*d, one);
    ASSERT_TRUE(ended) << ended.error().message;

    const std::string two = started("notes");
    ASSERT_FALSE(two.empty());
    // Keeps the keys of the ops that carry a value and passes over those without one.
    const auto preview_keys = [](const std::vector<store::Op>& ops) {
        std::vector<std::string> out;
        for (const store::Op& op : ops)
            if (op.value) out.push_back(op.key);
        return out;
    };
    // Reads the file and not the daemon's view, so rows that went to the old log or stayed in
    // memory cannot pass for written ones. The list must hold the second preview's key alone, with
    // nothing from the first.
    auto on_disk = store::Store::peek(trial_folder() / "_meta" / "space.jsonl", space::k_preview_rows);
    ASSERT_TRUE(on_disk) << on_disk.error().to_error().message;
    EXPECT_EQ(preview_keys(*on_disk), std::vector<std::string>{std::string(space::k_preview_rows) + two});
    EXPECT_EQ(previews(*d).size(), 1u);
    EXPECT_TRUE(previews(*d).contains(two));
    EXPECT_FALSE((*held)->lock()->put("w", "late", "x")) << "the old log takes no more writes";
}

// Swaps the look's first file for a link to a file outside the space once
// the look was counted: when the copy's folder is made.
class SwapEnv : public EnvWrapper {
public:
    using EnvWrapper::EnvWrapper;
    // The first folder named docs made under _try sets off the swap, before the real call runs. By
    // then the look has been counted as a plain file, and its copy has not begun. Emptying from
    // disarms it, so the swap happens once and later calls just pass through.
    Result<bool> make_folder(const fs::path& path, mode_t mode) override {
        if (!from.empty() && path.filename() == "docs" && path.string().find("/_try/") != std::string::npos) {
            fs::remove(from);
            fs::create_symlink(to, from);
            from.clear();
        }
        return EnvWrapper::make_folder(path, mode);
    }
    // An empty from means no swap is armed, so a daemon can be made with this environment and the
    // paths filled in afterwards.
    fs::path from, to;
};

TEST_F(Previews, AFileSwappedForALinkAfterTheCountBringsNothingFromOutside) {
    spill(folder / "docs" / "a.txt", "a");
    spill(temp() / "outside.txt", "secret");
    // The fixture's daemon is let go before another is made over the same profile.
    d.reset();
    SwapEnv swapping(clock);
    auto made = daemon::Daemon::make(profile(), daemon::ListenAddress{"127.0.0.1", 41000}, {}, swapping);
    ASSERT_TRUE(made) << made.error().message;
    d = *made;
    swapping.from = folder / "docs" / "a.txt";
    swapping.to = temp() / "outside.txt";
    const std::string result = refused("notes", space::LookData{address, "docs"});
    // Any refusal will do here. What counts is that the preview did not start and that, as checked
    // next, no copy remains.
    EXPECT_NE(result, "started");
    EXPECT_FALSE(trial(*d));
    EXPECT_FALSE(fs::exists(trial_folder()));
    // The environment is a local of this test and is destroyed before the fixture's members, so
    // the daemon using it must be let go first.
    d.reset();
}

}  // namespace
}  // namespace tarnwick::daemon::previews_test
