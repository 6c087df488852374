// Bad input on every verb: each gets a status and a sentence, nothing
// crashes, and the space goes on serving.

#include <gtest/gtest.h>

#include "door/dispatch.hpp"
#include "fake_daemon.hpp"
#include "model/verbs.hpp"
#include "temp_folder.hpp"

namespace tarnwick::door {
namespace {

TEST(Hostile, EveryVerbAnswersBadInputWithAStatus) {
    tarnwick::testing::TempFolder temp;
    auto daemon = std::make_shared<testing::FakeDaemon>();
    std::filesystem::create_directories(temp.path() / "_meta");
    auto rows = store::Store::open(temp.path() / "_meta" / "space.jsonl", "door");
    ASSERT_TRUE(rows);
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(3);
    hail::CapabilityKey key(bytes);
    auto access = std::make_unique<Access>(space::Tier::open,
                                           roles::MemberList{{roles::Member{"did:dht:person", roles::Role::owner, ""}}},
                                           key);
    LiveSpace live("space", "door", "did:dht:person", temp.path(), space::Space{},
                   std::make_shared<RowStore>(std::move(*rows)), std::move(access), daemon, key);
    live.access->owners.set({"did:dht:person"});
    live.runs.set({std::make_shared<FrameRun>(FrameRun{"run", "", ""})});
    const std::string owner = live.access->new_device_session("did:dht:person", "did:dht:person", std::nullopt);
    auto held = daemon->registry->open("space", Wire::door, false);
    const Ctx ctx = Ctx::wire(true, std::nullopt, std::nullopt, std::make_shared<const std::string>("hash"), true, true,
                              VisitOf::registered(held->id()));

    const std::vector<std::string> words = {
        "",
        " \xff\xfe%%%zz",
        " t/%2F%2f/../x",
        " /frames/../../etc/passwd",
        " /files/../../x?y",
        " " + std::string(5000, 'k'),
        " d/x f:run",
        " o:../x t:a/b/c/d/e/f/g/h/i",
        " -1 +99999999999999999999999",
        " member/did:dht:x\tsettings/owner",
    };
    const std::vector<std::string> bodies = {"", "{", std::string("\x00\x01\xff", 3), R"({"where":[],"limit":-1})",
                                             std::string(70'000, '{')};
    std::size_t asked = 0;
    for (const auto verb : policy::k_verb_names) {
        for (std::size_t i = 0; i < words.size(); ++i) {
            for (const std::string& token : {std::string(" s:") + owner, std::string(" s:nonsense"), std::string()}) {
                const std::string line = std::string(verb) + words[i] + token;
                const std::string& body = bodies[(i + asked) % bodies.size()];
                Reply reply = dispatch(live, line, body, ctx);
                ++asked;
                if (const auto* b = std::get_if<Reply::Bytes>(&reply.form)) {
                    EXPECT_GE(b->status, 200) << line;
                    EXPECT_LT(b->status, 600) << line;
                    // PRESENCE's refusal is a bare 404: it does not tell strangers there is presence.
                    if (b->status >= 400 && verb != "PRESENCE") {
                        EXPECT_FALSE(b->body.empty()) << line;
                    }
                }
            }
        }
    }
    EXPECT_EQ(asked, policy::Verb::k_count * words.size() * 3);
    // Still serving.
    Reply me = dispatch(live, "ME s:" + owner, "", ctx);
    EXPECT_EQ(std::get<Reply::Bytes>(me.form).status, 200);
}

}  // namespace
}  // namespace tarnwick::door
