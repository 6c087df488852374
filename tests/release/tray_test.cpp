// tray.json as every daemon and the tray share it: what each text reads as,
// the exact form a save writes (carried keys kept), the due rule with its
// switch, the salt, and the side lock its writers hold.

#include "release/tray.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tarnwick/version.hpp"
#include "temp_folder.hpp"

namespace tarnwick::release {
namespace {

using testing::TempFolderTest;

class TrayFile : public TempFolderTest {};

TEST_F(TrayFile, ReadingsOfTextsFromOtherProgramsAndHostileOnes) {
    struct Case {
        std::string text;
        bool check;
        std::uint64_t checked;
        std::string salt;
        bool offer;
    };
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    const Case cases[] = {
        {R"({"check":false,"checked":5,"salt":"ab","available":{"version":"99.1","url":"u","signature":"s"}})", false,
         5, "ab", true},
        {R"({"available":null,"salt":null,"checked":null})", true, 0, "", false},
        // Wrong types, a bad offer, or no JSON object at all: every default.
        {R"({"check":false,"checked":"5"})", true, 0, "", false},
        {R"({"check":false,"salt":7})", true, 0, "", false},
        {R"({"check":false,"checked":-3})", true, 0, "", false},
        {R"({"check":false,"available":{"version":"99.1","url":"u"}})", true, 0, "", false},
        {R"({"check":false,"available":"99.1"})", true, 0, "", false},
        {"[1,2]", true, 0, "", false},
        {"not json", true, 0, "", false},
        {std::string("{\"check\":false}\0{}", 18), true, 0, "", false},
        {"{\"check\":false,\"x\":" + deep + "}", true, 0, "", false},
    };
    for (const auto& c : cases) {
        spill(temp() / "tray.json", c.text);
        const Tray tray = Tray::load(temp());
        EXPECT_EQ(tray.check, c.check) << c.text;
        EXPECT_EQ(tray.checked, c.checked) << c.text;
        EXPECT_EQ(tray.salt, c.salt) << c.text;
        EXPECT_EQ(tray.available.has_value(), c.offer) << c.text;
    }
    // A missing file reads as the defaults too.
    EXPECT_TRUE(Tray::load(temp() / "none").check);
}

TEST_F(TrayFile, AnOfferNoNewerThanThisBuildIsNotOffered) {
    for (const std::string_view version : {std::string_view(k_version), std::string_view("1.0.0"), std::string_view("0.9")}) {
        spill(temp() / "tray.json",
              R"({"available":{"version":")" + std::string(version) + R"(","url":"https://x/y","signature":"s"}})");
        EXPECT_FALSE(Tray::load(temp()).available) << version;
    }
}

TEST_F(TrayFile, ASaveWritesTheKnownKeysInOrderThenWhatOthersWrote) {
    spill(temp() / "tray.json", R"({"zeta":[1,{"b":2}],"check":false,"window":{"x":3},"nothing":null})");
    Tray tray = Tray::load(temp());
    EXPECT_FALSE(tray.check);
    EXPECT_EQ(tray.checked, 0u);
    EXPECT_TRUE(tray.salt.empty());
    EXPECT_FALSE(tray.available);
    ASSERT_TRUE(Tray::save(tray, temp()));
    EXPECT_EQ(slurp(temp() / "tray.json"), R"({
  "active": "",
  "salt": "",
  "check": false,
  "checked": 0,
  "nothing": null,
  "window": {
    "x": 3
  },
  "zeta": [
    1,
    {
      "b": 2
    }
  ]
})");
    tray.available = Available{"99.0", "notes", "2026-12-01", "https://r/x", "sig"};
    tray.checked = 9;
    ASSERT_TRUE(Tray::save(tray, temp() / "new" / "root"));  // the data root made when missing
    EXPECT_EQ(Tray::load(temp() / "new" / "root").available->pub_date, "2026-12-01");
    EXPECT_NE(slurp(temp() / "new" / "root" / "tray.json")
                  .find(R"("available": {
    "version": "99.0",
    "notes": "notes",
    "pub_date": "2026-12-01",
    "url": "https://r/x",
    "signature": "sig"
  },
  "nothing")"),
              std::string::npos)
        << slurp(temp() / "new" / "root" / "tray.json");
    // No temporary file is left beside it.
    for (const auto& entry : std::filesystem::directory_iterator(temp() / "new" / "root"))
        EXPECT_EQ(entry.path().filename(), "tray.json");
}

TEST_F(TrayFile, DueAfterTwentyThreeHoursUnlessTheSwitchSaysOtherwise) {
    const std::uint64_t now = 1'000'000;
    struct Case {
        bool check;
        std::uint64_t checked;
        std::optional<std::string> switch_text;
        std::optional<std::uint64_t> now;
        bool due;
    };
    const Case cases[] = {
        {true, 0, std::nullopt, now, true},
        {true, now - 82'799, std::nullopt, now, false},
        {true, now - 82'800, std::nullopt, now, true},
        {true, now + 500, std::nullopt, now, false},  // a check "in the future" counts as just now
        {false, 0, std::nullopt, now, false},
        {true, 0, "0", now, false},
        {false, now - 82'800, "1", now, true},
        {false, now - 82'799, "1", now, false},
        {false, 0, "yes", now, false},
        {true, 0, "", now, true},
        {true, 0, std::nullopt, std::nullopt, false},  // a clock before the epoch
    };
    for (const auto& c : cases) {
        Tray tray;
        tray.check = c.check;
        tray.checked = c.checked;
        EXPECT_EQ(tray.due_at(c.now, c.switch_text), c.due)
            << c.check << " " << c.checked << " " << c.switch_text.value_or("(unset)");
    }
}

TEST_F(TrayFile, ASaltShorterThan32CharactersIsReplacedAndKept) {
    const std::string kept(32, 'a');
    spill(temp() / "tray.json", R"({"salt":")" + kept + R"(","check":false,"other":1})");
    EXPECT_EQ(Tray::salt_of(temp()), kept);

    spill(temp() / "tray.json", R"({"salt":")" + std::string(31, 'a') + R"(","check":false,"other":1})");
    const std::string made = Tray::salt_of(temp());
    ASSERT_EQ(made.size(), 64u);
    EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos);
    const Tray saved = Tray::load(temp());
    EXPECT_EQ(saved.salt, made);
    EXPECT_FALSE(saved.check);
    EXPECT_EQ(saved.carried.at("other"), 1);
    EXPECT_EQ(Tray::salt_of(temp()), made);
    EXPECT_NE(Tray::salt_of(temp() / "elsewhere"), made);

    // A folder that cannot be written still gives a salt, unsaved.
    spill(temp() / "file", "");
    EXPECT_EQ(Tray::salt_of(temp() / "file" / "below").size(), 64u);
}

TEST_F(TrayFile, TheWritersLockIsTheSideFileNamedForIt) {
    auto held = Tray::Lock::take(temp() / "root");
    ASSERT_TRUE(held);
    const int fd = ::open((temp() / "root" / "tray.json.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "another writer got the lock while it was held";
    { auto gone = std::move(*held); }
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock stayed after its holder went";
    ::close(fd);
}

// The tray's refusal of an install is shown while that version is on
// offer, with the offer's other keys as they were; an older refusal, or
// one of another shape, is not shown, and the record is carried either way.
TEST_F(TrayFile, ARefusalIsShownWhileItsVersionIsOnOffer) {
    Tray offered;
    offered.available = Available{"99.1", "n", "", "u", "s"};
    ASSERT_TRUE(Tray::save(offered, temp()));
    ASSERT_TRUE(Tray::note_refused(temp(), "99.1", "the update's signature does not verify: another key"));
    const json shown = Tray::load(temp()).public_view();
    EXPECT_EQ(shown["refused"].dump(), R"({"version":"99.1","why":"the update's signature does not verify: another key"})");
    EXPECT_EQ(shown["available"]["version"], "99.1");

    const struct {
        const char* refused;
        const char* version;
    } hidden[] = {
        {R"({"version":"99.0","why":"w"})", "99.1"},  // a refusal of an earlier offer
        {R"({"version":"99.1","why":7})", "99.1"},
        {R"("99.1")", "99.1"},
        {R"({"version":"99.1","why":"w"})", nullptr},  // nothing on offer
    };
    for (const auto& c : hidden) {
        std::string text = R"({"refused":)" + std::string(c.refused);
        if (c.version) text += R"(,"available":{"version":")" + std::string(c.version) + R"(","url":"u","signature":"s"})";
        const Tray tray = Tray::parse(text + "}");
        EXPECT_FALSE(tray.public_view().contains("refused")) << text;
        EXPECT_NE(tray.text().find("\"refused\""), std::string::npos) << "carried: " << text;
    }
}

}  // namespace
}  // namespace tarnwick::release
