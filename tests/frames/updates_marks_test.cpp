/*
 * Checks the functions that write marks into a frame's frame.json, and the version and fingerprint
 * read from the same folder. A test builds a small frame on disk, marks it, then reads the
 * manifest back as raw text or through Manifest::load. The rule behind most checks is that the
 * catalog's marks do not count towards the fingerprint. That lets a stamp store the folder's
 * fingerprint inside that very folder and still have it match afterwards. A manifest that cannot
 * be understood is refused and keeps its bytes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/temp_folder.hpp"
#include "frames/fingerprint.hpp"
#include "frames/manifest.hpp"
#include "frames/updates.hpp"
#include "util/json.hpp"

namespace tarnwick::updates::updates_marks_test {
namespace {

namespace fs = std::filesystem;
using library::Manifest;
using testing::TempFolderTest;

class MarksTest : public TempFolderTest {
protected:
    fs::path frame() const { return temp() / "notes"; }

    // Writes its three files over whatever is there and removes nothing, so a test that needs a
    // fresh folder has to clear it first.
    void make_frame(std::string_view manifest) const {
        spill(frame() / "frame.json", manifest);
        spill(frame() / "index.html", "<p>notes</p>");
        spill(frame() / "data" / "kept.txt", "the person's");
    }
};

TEST_F(MarksTest, StampRecordsTheCatalogAndTheFolderItHolds) {
    make_frame(R"({"name": "Notes", "modified_by_user": true, "zeta": 1, "alpha": [1, 2]})");
    // Taken before the stamp and expected inside it as installed_hash. The manifest carries
    // modified_by_user at this point and loses it in the stamp, so the two values agree only
    // because that flag is left out of the fingerprint.
    const std::string before = fingerprint(frame());
    ASSERT_TRUE(stamp(frame(), "https://frames.example/catalog.json", "notes", "2026-03-01"));

    const std::string text = slurp(frame() / "frame.json");
    // The person's members stay where they were; the marks follow them.
    EXPECT_EQ(text,
              "{\n  \"name\": \"Notes\",\n  \"zeta\": 1,\n  \"alpha\": [\n    1,\n    2\n  ],\n"
              "  \"catalog_source\": \"https://frames.example/catalog.json\",\n  \"catalog_item_id\": \"notes\",\n"
              "  \"catalog_version\": \"2026-03-01\",\n  \"installed_hash\": \"" +
                  before + "\"\n}\n");
    auto read = Manifest::load(frame());
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->catalog_source, "https://frames.example/catalog.json");
    EXPECT_EQ(read->catalog_item_id, "notes");
    EXPECT_EQ(read->catalog_version, "2026-03-01");
    EXPECT_EQ(read->installed_hash, fingerprint(frame()));
    EXPECT_FALSE(read->modified_by_user);
}

TEST_F(MarksTest, MarksAreReadBackAndLeaveTheFingerprintAlone) {
    struct Case {
        const char* what;
        std::function<Result<void>(const fs::path&)> mark;
        std::function<void(const Manifest&)> check;
        // Whether the fingerprint after the mark differs from the one before it; the loop compares
        // in both directions, so an unexpected match fails too.
        bool changes_fingerprint;
    };
    const Case cases[] = {
        {"stamped", [](const fs::path& f) { return stamp(f, "bundled", "notes", "b3:00"); },
         [](const Manifest& m) {
             EXPECT_EQ(m.catalog_source, "bundled");
             EXPECT_EQ(m.catalog_version, "b3:00");
         },
         false},
        {"marked the person's own", [](const fs::path& f) { return mark_mine(f); },
         [](const Manifest& m) { EXPECT_TRUE(m.modified_by_user); }, false},
        {"marked as forked", [](const fs::path& f) { return mark_forked(f, "/home/me/frames/notes"); },
         [](const Manifest& m) {
             EXPECT_TRUE(m.modified_by_user);
             EXPECT_EQ(m.forked_from, "/home/me/frames/notes");
         },
         // forked_from is the frame's own member, not one of the catalog's.
         true},
        {"stamped again after being marked",
         [](const fs::path& f) -> Result<void> {
             // Sets the flag first, so that the stamp has something to clear; the check then
             // expects modified_by_user to be false.
             TRY(mark_mine(f));
             return stamp(f, "/srv/catalog", "notes", "7");
         },
         [](const Manifest& m) {
             EXPECT_FALSE(m.modified_by_user);
             EXPECT_EQ(m.catalog_source, "/srv/catalog");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(frame());
        // The manifest starts with a catalog_source, so a stamp has to replace a member that
        // exists, and replacing "old" must leave the fingerprint as it was.
        make_frame(R"({"name":"Notes","catalog_source":"old"})");
        const std::string before = fingerprint(frame());
        ASSERT_TRUE(c.mark(frame()));
        auto read = Manifest::load(frame());
        ASSERT_TRUE(read) << read.error().message;
        c.check(*read);
        EXPECT_EQ(fingerprint(frame()) != before, c.changes_fingerprint);
    }

    // A changed name is a change to the frame, marks or not.
    fs::remove_all(frame());
    make_frame(R"({"name":"Notes"})");
    ASSERT_TRUE(stamp(frame(), "bundled", "notes", "1"));
    const std::string stamped = fingerprint(frame());
    // The pieces join to a manifest with a new name that still claims the old hash. The
    // fingerprint has to come from the content, because the stored value would answer that nothing
    // changed.
    spill(frame() / "frame.json", R"({"name":"My notes","installed_hash":")" + stamped + R"("})");
    EXPECT_NE(fingerprint(frame()), stamped);
}

TEST_F(MarksTest, AFolderWithoutManifestGetsOne) {
    fs::create_directories(frame());
    // A missing manifest is treated as an empty object, so the new file holds the one member that
    // was set, in the same layout that a stamp writes.
    ASSERT_TRUE(mark_mine(frame()));
    EXPECT_EQ(slurp(frame() / "frame.json"), "{\n  \"modified_by_user\": true\n}\n");
}

TEST_F(MarksTest, AManifestThatIsNoObjectIsRefusedAndLeftAsItWas) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* refusal;
    };
    // The text before the NUL byte is a complete object, so a parser that stopped there would
    // accept it and the rest would be lost on writing. The 300 brackets are balanced, which leaves
    // their depth as the sole reason to refuse.
    const Case cases[] = {
        {"not JSON", "{\"name\": ", "frame.json: invalid JSON"},
        {"a list", "[1, 2]", "frame.json is not a JSON object"},
        {"a text", "\"notes\"", "frame.json is not a JSON object"},
        {"a NUL byte", std::string("{\"name\": \"a\"}") + '\0' + "{\"x\": 1}", "frame.json: invalid JSON: a NUL byte in the text"},
        {"nested past the bound", std::string(300, '[') + std::string(300, ']'),
         "frame.json: invalid JSON: nested too deeply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_frame(c.bytes);
        // All three marks must refuse with the same sentence. Wrapping each lambda in the same
        // function type is what lets them share one list. The bytes are compared after each mark,
        // so the one that wrote would be the one reported.
        for (const auto& mark : {std::function<Result<void>()>([&] { return stamp(frame(), "bundled", "n", "1"); }),
                                 std::function<Result<void>()>([&] { return mark_mine(frame()); }),
                                 std::function<Result<void>()>([&] { return mark_forked(frame(), "x"); })}) {
            auto marked = mark();
            ASSERT_FALSE(marked);
            EXPECT_EQ(marked.error().message, c.refusal);
            EXPECT_EQ(slurp(frame() / "frame.json"), c.bytes);
        }
    }

    // One that cannot be read at all is not taken for a missing one.
    fs::remove_all(frame());
    // A folder in the manifest's place exists but cannot be read as a file. Taking it for a
    // missing manifest would mean writing a new one over it.
    fs::create_directories(frame() / "frame.json");
    EXPECT_FALSE(mark_mine(frame()));
    EXPECT_TRUE(fs::is_directory(frame() / "frame.json"));
}

TEST_F(MarksTest, WrongTypesInTheMarksAreOverwritten) {
    // A number, a null and a text where a flag belongs. The stamp must replace them without
    // reading them, and the result has to load as a manifest again.
    make_frame(R"({"name":"Notes","catalog_source":5,"installed_hash":null,"modified_by_user":"yes"})");
    ASSERT_TRUE(stamp(frame(), "bundled", "notes", "1"));
    auto read = Manifest::load(frame());
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->catalog_source, "bundled");
    EXPECT_EQ(read->installed_hash, fingerprint(frame()));
}

TEST_F(MarksTest, VersionIsTheStampedTextElseTheFingerprint) {
    struct Case {
        const char* what;
        std::optional<std::string> manifest;
        std::optional<std::string> version;  // none: the fingerprint
    };
    const Case cases[] = {
        {"a dated stamp", R"({"modified_at":"2026-03-01T10:00:00Z"})", "2026-03-01T10:00:00Z"},
        {"a stamp answered untrimmed", R"({"modified_at":" 7 "})", " 7 "},
        {"a blank stamp", R"({"modified_at":" \t\n"})", std::nullopt},
        {"an empty stamp", R"({"modified_at":""})", std::nullopt},
        {"a stamp that is no text", R"({"modified_at":20260301})", std::nullopt},
        {"no stamp", R"({"name":"Notes"})", std::nullopt},
        {"a manifest that does not parse", "{", std::nullopt},
        {"no manifest", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(frame());
        // Written directly and not through make_frame, which would always add a manifest; one row
        // needs a folder without any.
        spill(frame() / "index.html", "<p>notes</p>");
        if (c.manifest) spill(frame() / "frame.json", *c.manifest);
        // The expected fingerprint is computed from the same folder, so the rows without a version
        // stay right whatever the manifest holds. Blank space only decides whether a stamp counts:
        // " 7 " is answered with its spaces, while " \t\n" falls back to the fingerprint.
        EXPECT_EQ(version_of(frame()), c.version.value_or(fingerprint(frame())));
    }
}

}  // namespace
}  // namespace tarnwick::updates::updates_marks_test
