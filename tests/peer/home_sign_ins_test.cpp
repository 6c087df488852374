// Asking at another person's home over our transport keeps its sign-in: a
// scripted door that counts its HELLOs, takes only the tokens it gave and
// can forget them, on the daemon's hand clock.

#include <set>

#include "daemon/sign_in_book.hpp"
#include "daemon/ways/ways.hpp"
#include "scripted_doors.hpp"

namespace tarnwick::peer::home_sign_ins_test {
namespace {

using namespace test;
using namespace std::chrono_literals;

// The door's side: HELLO gives a new token it then knows; a request with a
// token it knows is answered `status` with `words`, any other as the
// door's rule answers a stranger who tries to spend an invitation.
struct Counted {
    std::mutex mutex;
    int hellos = 0;
    std::set<std::string> known;
    std::vector<std::string> tokens;  // the token each request carried
    int status = 200;
    std::string words = "{}";
    int stranger_status = 403;
    std::string stranger_words = "say who you are before spending an invitation";

    ScriptedDoor::Script script() {
        return [this](const std::string&, const std::string& request) -> ScriptedDoor::Answer {
            std::lock_guard lock(mutex);
            if (request.starts_with("HELLO o:")) return {reply(200, "{}")};
            if (request.starts_with("HELLO ")) {
                const std::string token = "t" + std::to_string(++hellos);
                known.insert(token);
                return {reply(200, R"({"token":")" + token + R"("})")};
            }
            const std::string line = request.substr(0, request.find('\n'));
            const auto at = line.find(" s:");
            const std::string token = at == std::string::npos ? "" : line.substr(at + 3);
            tokens.push_back(token);
            if (!known.contains(token)) return {reply(stranger_status, stranger_words)};
            return {reply(status, words)};
        };
    }
    void forget_all() {
        std::lock_guard lock(mutex);
        known.clear();
    }
    void answer(int new_status, std::string new_words) {
        std::lock_guard lock(mutex);
        status = new_status;
        words = std::move(new_words);
    }
    std::pair<int, std::vector<std::string>> seen() {
        std::lock_guard lock(mutex);
        return {hellos, tokens};
    }
};

class HomeSignIns : public ScriptedDoorsTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ScriptedDoorsTest::SetUp());
        door = open_door("home");
        door->script(counted.script());
        way = door->way("127.0.0.1", space);
    }
    Result<std::string> ask(const std::string& line) {
        Result<std::string> out = fail(ErrorKind::internal, "not asked");
        on_runtime([&] { out = daemon::ask_at_doors(*d, {way}, space, key, line, "", true); });
        return out;
    }

    Counted counted;
    std::unique_ptr<ScriptedDoor> door;
    std::string way;
    hail::CapabilityKey key = hail::CapabilityKey::generate();
};

TEST_F(HomeSignIns, ManyAsksSpendOneSignIn) {
    for (int i = 0; i < 30; ++i) {
        auto got = ask("INVITE.REDEEM abc");
        ASSERT_TRUE(got) << i << ": " << got.error().message;
        EXPECT_EQ(*got, "{}");
    }
    const auto [hellos, tokens] = counted.seen();
    EXPECT_EQ(hellos, 1);
    EXPECT_EQ(tokens, std::vector<std::string>(30, "t1"));
}

TEST_F(HomeSignIns, AForgottenTokenCostsOneFreshSignIn) {
    ASSERT_TRUE(ask("INVITE.REDEEM abc"));
    counted.forget_all();  // the door restarted
    auto again = ask("INVITE.REDEEM abc");
    ASSERT_TRUE(again) << again.error().message;
    ASSERT_TRUE(ask("INVITE.REDEEM abc"));
    auto [hellos, tokens] = counted.seen();
    EXPECT_EQ(hellos, 2);
    EXPECT_EQ(tokens, (std::vector<std::string>{"t1", "t1", "t2", "t2"}));

    // A refusal of what was asked is no refused token: it ends the ask.
    counted.answer(403, "that invitation has been used, or has expired");
    auto refused = ask("INVITE.REDEEM abc");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "that invitation has been used, or has expired");
    std::tie(hellos, tokens) = counted.seen();
    EXPECT_EQ(hellos, 2);
    EXPECT_EQ(tokens.size(), 5u);

    // A door that forgets every session as soon as it gives it: the fresh
    // token's refusal is the answer.
    counted.answer(200, "{}");
    counted.forget_all();
    door->script([&, inner = counted.script()](const std::string& path, const std::string& request) {
        auto answer = inner(path, request);
        if (request.starts_with("HELLO ") && !request.starts_with("HELLO o:")) counted.forget_all();
        return answer;
    });
    auto twice = ask("INVITE.REDEEM abc");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "say who you are before spending an invitation");
    std::tie(hellos, tokens) = counted.seen();
    EXPECT_EQ(hellos, 3) << "one fresh sign-in per refused token, never more";
    EXPECT_EQ(std::vector<std::string>(tokens.end() - 2, tokens.end()), (std::vector<std::string>{"t2", "t3"}));
}

// PRESENCE refuses strangers and people who are no contact alike, with an
// empty 404: a kept token so refused is tried once afresh, so that a
// contact whose program restarted hears the next word, and a true refusal
// costs one sign-in and stands.
TEST_F(HomeSignIns, AnEmptyRefusalIsTriedOnceWithAFreshSignIn) {
    counted.stranger_status = 404;
    counted.stranger_words = "";
    ASSERT_TRUE(ask("PRESENCE"));
    counted.forget_all();  // the contact's program restarted
    auto again = ask("PRESENCE");
    ASSERT_TRUE(again) << again.error().message;
    auto [hellos, tokens] = counted.seen();
    EXPECT_EQ(hellos, 2);
    EXPECT_EQ(tokens, (std::vector<std::string>{"t1", "t1", "t2"}));

    counted.answer(404, "");  // no longer a contact of theirs
    auto refused = ask("PRESENCE");
    ASSERT_FALSE(refused);
    std::tie(hellos, tokens) = counted.seen();
    EXPECT_EQ(hellos, 3);
    EXPECT_EQ(std::vector<std::string>(tokens.end() - 2, tokens.end()), (std::vector<std::string>{"t2", "t3"}));
}

TEST_F(HomeSignIns, AKeptSignInLastsTheBooksLife) {
    ASSERT_TRUE(ask("INVITE.WAIT abc"));
    clock.advance(daemon::k_kept_sign_in_life - 1s);
    ASSERT_TRUE(ask("INVITE.WAIT abc"));
    EXPECT_EQ(counted.seen().first, 1);
    clock.advance(1s);
    ASSERT_TRUE(ask("INVITE.WAIT abc"));
    EXPECT_EQ(counted.seen().first, 2);
}

TEST(TokenRefused, IsTheRulesAnswerToAStrangerOr401) {
    const struct {
        std::string line;
        int status;
        std::string body;
        bool refused;
    } cases[] = {
        {"INVITE.REDEEM abc", 403, "say who you are before spending an invitation", true},
        {"INVITE.REDEEM abc", 403, "that invitation has been used, or has expired", false},
        {"INVITE.WAIT abc", 401, "say who you are before waiting on a live invite", true},
        {"INVITE.WAIT abc", 401, "sign in first", true},
        {"INVITE.PEEK abc", 403, "", false},
        {"PRESENCE", 404, "", true},
        {"PRESENCE", 403, "", false},
        {"MAIL.LEAVE", 401, "say who you are before leaving mail", true},
        {"MAIL.LEAVE", 200, "say who you are before leaving mail", false},
        {"NO.SUCH", 403, "anything", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(daemon::token_refused(c.line, Reply{static_cast<std::uint16_t>(c.status), c.body}), c.refused)
            << c.line << " " << c.status << " " << c.body;
}

}  // namespace
}  // namespace tarnwick::peer::home_sign_ins_test
