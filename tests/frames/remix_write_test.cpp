// The checked writer of a page's files: every refused path form with its
// sentence, the order of the checks, the size limit at its edge, and that a
// refused set writes nothing while an accepted one never writes outside the
// frame folder.

#include <gtest/gtest.h>

#include <map>

#include "common/temp_folder.hpp"
#include "frames/remix_util.hpp"
#include "frames/manifest.hpp"
#include "frames/remix.hpp"

namespace tarnwick::remix::remix_write_test {
namespace {

namespace fs = std::filesystem;

using testing::files_under;

// The frame sits one level below temp(), so a listing of temp() covers the frame and its
// surroundings together, and a write that left the frame would show up when two listings are
// compared.
class RemixWrite : public testing::TempFolderTest {
protected:
    // A frame folder holding a manifest, a page, a folder, a file and a link
    // to a folder outside it.
    fs::path frame() {
        const fs::path f = temp() / "frame";
        spill(f / "frame.json", "{}");
        spill(f / "public" / "index.html", "<p>");
        spill(f / "file", "a file");
        // This file lies outside the frame but can be reached through `linked`. files_under does
        // not follow links, so it lists `frame/linked` as "link" and this file under its own path;
        // anything written through the link would appear beside it.
        spill(temp() / "outside" / "x", "outside");
        fs::create_symlink(temp() / "outside", f / "linked");
        return f;
    }
};

TEST_F(RemixWrite, RefusesEveryPathFormWithItsSentence) {
    const fs::path f = frame();
    const auto before = files_under(temp());
    // A path of exactly the longest allowed length. The table adds one more character and expects
    // a refusal, while the set `near` below uses it as it is and expects it to pass.
    const std::string longest(k_write_path_max, 'a');
    const std::string not_plain = " is not a plain relative path inside the frame";
    const struct {
        std::string path;
        bool removal;
        std::string error;
    } cases[] = {
        {"", false, R"("")" + not_plain},
        {longest + "a", false, "\"" + longest + "a\"" + not_plain},
        {"/abs", false, R"("/abs")" + not_plain},
        {"a\\b", false, R"("a\\b")" + not_plain},
        {"a//b", false, R"("a//b")" + not_plain},
        {"a/", false, R"("a/")" + not_plain},
        {".env", false, R"(".env")" + not_plain},
        {"a/.hidden", false, R"("a/.hidden")" + not_plain},
        {"../x", false, R"("../x")" + not_plain},
        {"a/./b", false, R"("a/./b")" + not_plain},
        {"a b", false, R"("a b")" + not_plain},
        {"caf\u00e9", false, "\"caf\u00e9\"" + not_plain},
        {"a\nb\"c", false, R"("a\nb\"c")" + not_plain},
        {"data/.x", false, R"("data/.x")" + not_plain},  // the plain-path check comes first
        {"data", false, R"("data" is the frame's own data, which a page never writes)"},
        {"DaTa/rows", true, R"("DaTa/rows" is the frame's own data, which a page never writes)"},
        {"public", false, R"("public" is a folder, not a file)"},
        {"public", true, R"("public" is a folder, not a file)"},
        {"linked", false, R"("linked" is a folder, not a file)"},
        {"file/x", false, R"("file/x" is inside a file, not a folder)"},
        {"linked/x", false, R"("linked/x" is inside a file, not a folder)"},
        {"linked/deeper/x", true, R"("linked/deeper/x" is inside a file, not a folder)"},
        {"frame.json", true, "a frame needs frame.json; it cannot be taken out"},
        {"Public/Index.HTML", true, "a frame needs Public/Index.HTML; it cannot be taken out"},
    };
    for (const auto& c : cases) {
        // A removal is an entry without text, a write an entry with one. Both kinds go through the
        // path checks: "public" is refused either way, and "Public/Index.HTML" is refused by its
        // name in any case, quoted as it was given.
        WriteSet set{{c.path, c.removal ? std::nullopt : std::optional<std::string>("x")}};
        const auto got = write_files(f, set);
        ASSERT_FALSE(got) << c.path;
        EXPECT_EQ(got.error().message, c.error) << c.path;
    }
    // One comparison after the whole table is enough, because a trace left by any refused set
    // would still be there. It covers temp() and not just the frame, so the folder behind `linked`
    // is included.
    EXPECT_EQ(files_under(temp()), before);

    // Names like the refused ones that are plain.
    const WriteSet near{{longest, "x"}, {"database/x", "x"}, {"a.b-c_D/e", "x"}, {"frame.json.bak", std::nullopt}};
    // "database/x" only begins like the reserved "data", and "frame.json.bak" only begins like the
    // manifest, so names are compared whole. The latter is also a removal of a file that does not
    // exist, which is no error.
    const auto fine = write_files(f, near);
    EXPECT_TRUE(fine) << fine.error().message;
}

TEST_F(RemixWrite, ChecksPathsOfTheSetAgainstEachOther) {
    const fs::path f = frame();
    const auto before = files_under(temp());
    const struct {
        WriteSet set;
        std::string error;
    } cases[] = {
        {{{"a", "file"}, {"A/b", "under it"}}, R"("a" would be a file where another path here needs a folder)"},
        {{{"a", "file"}, {"a/b", std::nullopt}}, R"("a" would be a file where another path here needs a folder)"},
        {{{"lib/x", "file"}, {"lib/x/y", std::nullopt}},
         R"("lib/x" would be a file where another path here needs a folder)"},
        // The first failing path in byte order is the answer.
        {{{"zz/bad path", "x"}, {"data/x", "x"}}, R"("data/x" is the frame's own data, which a page never writes)"},
        {{{"ok.txt", "x"}, {"public", "x"}}, R"("public" is a folder, not a file)"},
    };
    // In the first row "a" clashes with "A/b", so names that differ only in case count as the same
    // folder. In the second, "a/b" is only a removal and still needs "a" as a folder. In the
    // fourth, "data/x" is answered although it is listed second, since it sorts before "zz/bad
    // path".
    for (const auto& c : cases) {
        const auto got = write_files(f, c.set);
        ASSERT_FALSE(got) << c.error;
        EXPECT_EQ(got.error().message, c.error);
    }
    // Removing a path whose name another path needs as a folder is no conflict.
    EXPECT_TRUE(write_files(f, {{"a", std::nullopt}, {"a/b", "under it"}}));
    EXPECT_EQ(slurp(f / "a" / "b"), "under it");
    // Takes away what the accepted set created, so that the listing can be compared with the one
    // from the start. It then also proves that "ok.txt", a good path in a refused set, was not
    // written.
    fs::remove_all(f / "a");
    EXPECT_EQ(files_under(temp()), before);
}

TEST_F(RemixWrite, SizeLimitCountsTextsOnly) {
    const fs::path f = frame();
    // Two halves add up to the limit itself, given an even limit. The set passes although it also
    // carries three paths and a removal, so neither names nor removals count towards the size.
    const std::string half(k_write_total_max / 2, 'h');
    const WriteSet exact{{"a", half}, {"b", half}, {"file", std::nullopt}};
    ASSERT_TRUE(write_files(f, exact));
    EXPECT_EQ(fs::file_size(f / "b"), half.size());
    EXPECT_FALSE(fs::exists(f / "file"));

    // One byte above the limit: half + half + 1.
    const WriteSet over{{"a", half}, {"c", half + "x"}};
    const auto got = write_files(f, over);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "that is more than a page may write at once");
    // "a" is already there from the accepted set, so only the new name "c" can show that the
    // refused set wrote nothing.
    EXPECT_FALSE(fs::exists(f / "c"));
}

TEST_F(RemixWrite, ANewManifestIsParsedBeforeAnythingIsWritten) {
    const fs::path f = frame();
    const std::string bad = R"({"frame_type":"web","permissions_backend":{"keys":{"good":"x"}}})";
    // The expected sentence is taken from the parser itself, so this test needs no change when the
    // parser words its error differently.
    const auto want = library::Manifest::parse(bad);
    ASSERT_FALSE(want);
    // "a.js" sorts before "frame.json". A writer that parsed the manifest only when its turn came
    // would already have written "a.js", which the check below would find.
    const auto got = write_files(f, {{"frame.json", bad}, {"a.js", "x"}});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, want.error().message);
    EXPECT_EQ(slurp(f / "frame.json"), "{}");
    EXPECT_FALSE(fs::exists(f / "a.js"));

    // Only the exact name is a manifest.
    EXPECT_TRUE(write_files(f, {{"sub/frame.json", bad}, {"Frame.json", bad}}));
    ASSERT_TRUE(write_files(f, {{"frame.json", R"({"frame_type":"tandem"})"}}));
    EXPECT_EQ(slurp(f / "frame.json"), R"({"frame_type":"tandem"})");
}

TEST_F(RemixWrite, WritesRemovesAndReplacesLinksInsideTheFrame) {
    const fs::path f = frame();
    spill(temp() / "secret", "outside");
    fs::create_symlink(temp() / "secret", f / "points_out");
    // One set covers each outcome: folders made on the way to a new file, a file replaced, a
    // missing file removed without error, and a link replaced.
    const WriteSet set{{"deep/new/page.js", "new"},
                       {"file", "replaced"},
                       {"gone.txt", std::nullopt},
                       {"points_out", "replaces the link"},
                       {"public/index.html", "<h1>"}};
    const auto got = write_files(f, set);
    ASSERT_TRUE(got) << got.error().message;
    // The link's target keeps its text, so the new text took the place of the link and did not go
    // through it.
    EXPECT_EQ(slurp(temp() / "secret"), "outside");
    EXPECT_EQ(slurp(temp() / "outside" / "x"), "outside");
    EXPECT_FALSE(fs::is_symlink(f / "points_out"));
    const std::map<std::string, std::string> want = {
        {"deep/new/page.js", "new"},        {"file", "replaced"},  {"frame.json", "{}"}, {"linked", "link"},
        {"points_out", "replaces the link"}, {"public/index.html", "<h1>"},
    };
    EXPECT_EQ(files_under(f), want);
}

// Dots matter only at the start of a name: "a..b" passes while "a/.." does not. The last row gives
// its length of 2 explicitly, because a plain literal would end at the NUL byte and become "a",
// which is accepted.
TEST(PlainRelative, AcceptsOnlyPlainPaths) {
    const struct {
        std::string_view path;
        bool plain;
    } cases[] = {
        {"a", true},         {"public/app.js", true}, {"a-b_c.D9/x", true}, {"a..b", true},
        {"", false},         {"/", false},            {"a/", false},        {"/a", false},
        {"a//b", false},     {".a", false},           {"a/..", false},      {"a\\b", false},
        {"a:b", false},      {"a\x7f", false},        {"\xc3\xa9", false},  {std::string_view("a\0", 2), false},
    };
    for (const auto& c : cases) EXPECT_EQ(plain_relative(c.path), c.plain) << c.path;
}

}  // namespace
}  // namespace tarnwick::remix::remix_write_test
