// The file chooser: its windows on an injected clock, at each boundary and
// one step past it, and the measuring walk over a small folder tree.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "model/pick.hpp"
#include "temp_folder.hpp"

namespace tarnwick::pick::pick_test {
namespace {

using namespace std::chrono_literals;
using testing::spill;
namespace fs = std::filesystem;

// Each call is given its time, so these tests never sleep and can land exactly on a limit.
const Instant t0 = Instant(std::chrono::hours(1000));
// The smallest step used here: t0 + 3s - tick is the last moment inside the three seconds, and t0
// + 3s is already outside.
constexpr auto tick = 1ns;

TEST(Chooser, AnUntakenChooserWaitsThreeSecondsThenIsGone) {
    Chooser c;
    const std::string id = c.ask("Pick", PickMode::files, t0).value();
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(c.state(id, t0 + 3s - tick).kind, PickState::waiting);
    EXPECT_EQ(c.state(id, t0 + 3s).kind, PickState::gone);
    EXPECT_FALSE(c.take(t0 + 3s)) << "too late to take";
    EXPECT_EQ(to_compact(c.state(id, t0 + 3s).serialize()), R"({"state":"gone"})");

    const std::string late = c.ask("Again", PickMode::dirs, t0 + 10s).value();
    const auto shown = c.take(t0 + 10s + 3s - tick);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->id, late);
    EXPECT_EQ(shown->title, "Again");
    EXPECT_EQ(shown->mode, PickMode::dirs);
    // Refused for being taken and not for being late: at t0 + 10s its three seconds had only
    // begun.
    EXPECT_FALSE(c.take(t0 + 10s)) << "taken once only";
    // Once taken, the three seconds no longer apply, and an hour later it is still open. The 600 s
    // only decide when another ask may replace it; they don't close it by themselves.
    EXPECT_EQ(to_compact(c.state(late, t0 + 1h).serialize()), R"({"state":"open"})");
}

// The hold counts from the take at t0 + 1s, not from the ask at t0. One step before 600 s another
// ask is refused and the first stays open. At 600 s the new ask wins and the old id reads as gone,
// since one chooser is held at a time.
TEST(Chooser, ATakenChooserHoldsOffAsksFor600Seconds) {
    Chooser c;
    const std::string id = c.ask("Pick", PickMode::any, t0).value();
    const Instant taken = t0 + 1s;
    ASSERT_TRUE(c.take(taken));
    const auto refused = c.ask("Other", PickMode::any, taken + 600s - tick);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "a chooser is already open");
    EXPECT_EQ(c.state(id, taken + 600s - tick).kind, PickState::open);
    const auto replaced = c.ask("Other", PickMode::any, taken + 600s);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(c.state(id, taken + 600s).kind, PickState::gone);
    EXPECT_EQ(c.state(*replaced, taken + 600s).kind, PickState::waiting);
}

TEST(Chooser, AsksReplaceUntakenAndAnsweredChoosers) {
    Chooser c;
    const std::string first = c.ask("One", PickMode::any, t0).value();
    const std::string second = c.ask("Two", PickMode::any, t0 + 500ms).value();
    EXPECT_NE(first, second);
    EXPECT_EQ(c.state(first, t0 + 500ms).kind, PickState::gone);

    ASSERT_TRUE(c.take(t0 + 1s));
    // The id has to match. A taken chooser is waiting for its answer, but it is the second one, so
    // an answer for the first is refused and leaves the second open.
    const auto old = c.answer(first, {});
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().message, "no chooser is waiting for that answer");
    ASSERT_TRUE(c.answer(second, {}));
    EXPECT_EQ(to_compact(c.state(second, t0 + 2h).serialize()), R"({"state":"done","entries":[]})");
    // Only a second after the take, well inside the 600 s: the answer has lifted the hold.
    EXPECT_TRUE(c.ask("Three", PickMode::any, t0 + 2s)) << "an answered chooser is replaced at once";
}

TEST(PickModes, ReadOnlyTheThreeWords) {
    // The text form is JSON, so its quotes are part of the input; json("any") hands over a value
    // that is already parsed.
    EXPECT_EQ(read_mode(R"("files")").value(), PickMode::files);
    EXPECT_EQ(read_mode(R"("dirs")").value(), PickMode::dirs);
    EXPECT_EQ(read_mode(json("any")).value(), PickMode::any);
    for (const char* text : {R"("Files")", R"("ANY")", R"("")", "1", "null"}) EXPECT_FALSE(read_mode(text)) << text;
    EXPECT_EQ(mode_text(PickMode::dirs), "dirs");
}

class Measure : public testing::TempFolderTest {
protected:
    // resize_file needs a file that exists, so an empty one is written first. Only the length
    // matters to these tests, not the content.
    void sized(const fs::path& file, std::uintmax_t size) {
        spill(file, "");
        fs::resize_file(file, size);  // sparse: no disk used
    }
};

TEST_F(Measure, CountsFilesBigFilesAndNothingThatIsMissing) {
    sized(temp() / "exact", k_big_file);
    sized(temp() / "over", k_big_file + 1);
    const Entry exact = measure((temp() / "exact").string());
    EXPECT_EQ(exact.name, "exact");
    EXPECT_FALSE(exact.dir);
    EXPECT_EQ(exact.bytes, k_big_file);
    EXPECT_EQ(exact.files, 1u);
    // A file of exactly k_big_file is not big; one byte more makes it so.
    EXPECT_EQ(exact.big, 0u);
    EXPECT_EQ(measure((temp() / "over").string()).big, 1u);

    const std::string missing = (temp() / "nowhere").string();
    // A missing path is no error: the entry keeps the path and its last name, with the counts at
    // 0.
    EXPECT_EQ(measure(missing), (Entry{missing, "nowhere", false, 0, 0, 0, false}));
    EXPECT_EQ(to_compact(measure(missing).serialize()),
              R"({"path":")" + missing + R"(","name":"nowhere","dir":false,"bytes":0,"files":0,"big":0,"more":false})");
}

TEST_F(Measure, WalksFoldersSkippingHiddenNamesAndNotFollowingLinks) {
    const fs::path top = temp() / "top";
    spill(top / "a.txt", "12345");
    spill(top / "sub" / "b.txt", "123");
    spill(top / ".hidden" / "c.txt", "1234567");
    spill(top / ".dot", "12");
    sized(top / "sub" / "big", k_big_file + 1);
    fs::create_directory_symlink(top / "sub", top / "link");
    fs::create_symlink(top / "a.txt", top / "file_link");

    // The slash at the end must not cost the name: the filename of such a path is empty in
    // std::filesystem.
    const Entry e = measure(top.string() + "/");
    EXPECT_EQ(e.name, "top");
    EXPECT_TRUE(e.dir);
    EXPECT_EQ(e.files, 3u);
    // The sum is a.txt, b.txt and the big file. The 7 and 2 bytes under hidden names are missing
    // from it, and the links add neither bytes nor files.
    EXPECT_EQ(e.bytes, 5u + 3u + k_big_file + 1);
    EXPECT_EQ(e.big, 1u);
    EXPECT_FALSE(e.more);

    // Six names count: a.txt, sub, link and file_link, then sub's two.
    EXPECT_TRUE(measure(top.string(), 5).more);
    // The limit counts names met, not files, of which there are three. At 5 the sixth name is left
    // over and sets more; at 6 nothing is left.
    EXPECT_FALSE(measure(top.string(), 6).more);

    const Entry through = measure((top / "link").string());
    EXPECT_FALSE(through.dir) << "a chosen link is not a folder";
    // The two are b.txt and big.
    EXPECT_EQ(through.files, 2u) << "yet the folder it points to is walked";
    // A link to a file counts as no file and no bytes, although a.txt holds 5.
    EXPECT_EQ(measure((top / "file_link").string()), (Entry{(top / "file_link").string(), "file_link", false, 0, 0, 0, false}));
}

TEST_F(Measure, StopsPast20000Names) {
    const fs::path top = temp() / "many";
    fs::create_directories(top);
    for (int i = 0; i < 20001; ++i) spill(top / std::to_string(i), "");
    spill(top / ".not_counted", "");
    // With no limit given, 20,000 names are counted. The one beyond them sets more and isn't added
    // to files.
    const Entry e = measure(top.string());
    EXPECT_TRUE(e.more);
    EXPECT_EQ(e.files, 20000u);
    // With one name fewer the folder holds exactly 20,000, which is not past the limit; the hidden
    // name doesn't push it over.
    fs::remove(top / "0");
    EXPECT_FALSE(measure(top.string()).more);
}

}  // namespace
}  // namespace tarnwick::pick::pick_test
