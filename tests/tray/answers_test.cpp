// The readers of the daemons' answers, over good and hostile bodies.

#include <gtest/gtest.h>

#include "tray/answers.hpp"
#include "tray/requests.hpp"
#include "tray/sessions.hpp"

namespace tarnwick::tray {
namespace answers_test {

TEST(ReadClaim, TakesTheTableOfMembers) {
    struct Case {
        const char* body;
        std::optional<PendingClaim> claim;
    };
    PendingClaim plain{"did:dht:a", "red fox x", {}, {}, {}, false, false, false};
    PendingClaim full{"did:dht:a", "m", "Claude", "laptop", SpaceAsk{"Notes", "open"}, true, true, true};
    PendingClaim loose{"did:dht:a", "m", {}, {}, {}, false, false, false};
    const std::vector<Case> cases = {
        {R"({"did":"did:dht:a","mark":"red fox x"})", plain},
        {R"({"did":"did:dht:a","mark":"m","agent":"Claude","looks_like":"laptop",
             "ask":{"name":"Notes","tier":"open"},"tap":true,"daemon":true,"shared_only":true})", full},
        // Members of the wrong type count as absent or false.
        {R"({"did":"did:dht:a","mark":"m","agent":7,"looks_like":null,"ask":{"name":"Notes","tier":2},
             "tap":"yes","daemon":1,"shared_only":null})", loose},
        {R"({"did":"did:dht:a","mark":"m","ask":["Notes","open"]})", loose},
        {R"({"did":"did:dht:a"})", std::nullopt},
        {R"({"did":5,"mark":"m"})", std::nullopt},
        {R"(null)", std::nullopt},
        {R"([{"did":"x","mark":"m"}])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_claim(c.body), c.claim) << c.body;
}

TEST(ReadPick, FillsWhatIsMissing) {
    struct Case {
        const char* body;
        std::optional<PickRequest> pick;
    };
    const std::vector<Case> cases = {
        {R"({"id":"p1","title":"Notes","mode":"dirs"})", PickRequest{"p1", "Notes", "dirs"}},
        {R"({"id":"p1"})", PickRequest{"p1", "", "files"}},
        {R"({"id":3,"title":false,"mode":null})", PickRequest{"", "", "files"}},
        {R"({"mode":"any"})", PickRequest{"", "", "any"}},
        {R"({})", PickRequest{"", "", "files"}},
        {R"(null)", std::nullopt},
        {R"("dirs")", std::nullopt},
        {"{", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(read_pick(c.body), c.pick) << c.body;
}

TEST(ChooserTitle, NamesTheSpaceWhenGiven) {
    EXPECT_EQ(chooser_title(PickRequest{"x", "Notes", "files"}), "Add to Notes");
    EXPECT_EQ(chooser_title(PickRequest{"x", "", "files"}), "Add to this space");
}

TEST(ReadProfileRequest, OnlyTrueCountsForAFlag) {
    struct Case {
        const char* body;
        ProfileRequest request;
    };
    const std::vector<Case> cases = {
        {R"(null)", {}},
        {"garbage", {}},
        {R"([true])", {}},
        {R"({"install":true,"check":true})", {true, true, false, std::nullopt, false}},
        {R"({"check":true})", {false, true, false, std::nullopt, false}},
        {R"({"install":1,"check":"true","discard":"yes"})", {}},
        {R"({"discard":true,"name":"x","rename":true})", {false, false, true, "x", true}},
        {R"({"name":"bob","rename":false})", {false, false, false, "bob", false}},
        {R"({"name":42,"rename":true})", {false, false, false, std::nullopt, true}},
        {R"({"name":"../x"})", {false, false, false, "../x", false}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_profile_request(c.body), c.request) << c.body;
}

TEST(ReadNotices, KeepsTextsInOrder) {
    struct Case {
        const char* body;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases = {
        {R"([{"text":"one"},{"text":2},{"other":"x"},"bare",{"text":"two"}])", {"one", "two"}},
        {R"([])", {}},
        {R"({"text":"not a list"})", {}},
        {"[", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_notices(c.body), c.texts) << c.body;
}

TEST(EventsSeq, IsAnUnsignedNumber) {
    struct Case {
        const char* body;
        std::optional<std::uint64_t> seq;
    };
    const std::vector<Case> cases = {
        {R"({"seq":7})", 7},           {R"({"seq":0,"notices":[]})", 0}, {R"({"seq":-1})", std::nullopt},
        {R"({"seq":"7"})", std::nullopt}, {R"({"seq":1.5})", std::nullopt}, {R"({})", std::nullopt},
        {R"(7)", std::nullopt},        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(events_seq(c.body), c.seq) << c.body;
}

}  // namespace answers_test
}  // namespace tarnwick::tray
