// A push passed on over our transport: the daemon's space has door rows of
// two other devices of the person, each a scripted door; the push reaches
// both as PUSH.FWD after a sign-in, its op as the body; their 204s keep the
// same op key from them for 15 s on the daemon's clock.

#include <algorithm>
#include <thread>

#include "op_builder.hpp"
#include "scripted_doors.hpp"
#include "util/encoding.hpp"

namespace tarnwick::peer::forward_test {
namespace {

using namespace test;
using namespace std::chrono_literals;

class Forward : public ScriptedDoorsTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ScriptedDoorsTest::SetUp());
        heard.bodies = true;
        one = open_door("one");
        two = open_door("two");
    }

    // A door row of another device of this person that leads to `door`.
    void door_row(const std::string& device, const ScriptedDoor& door) {
        ScriptedDoorsTest::door_row(d->user_did() + "#" + device, door, "member:did:dht:x");
    }
    // Forwards on the daemon's runtime.
    void forward(const store::Op& op) {
        on_runtime([&] { daemon::forward_push(*d, space, op); });
    }
    static std::size_t count(const std::vector<std::string>& lines, const std::string& part) {
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
    }

    std::unique_ptr<ScriptedDoor> one;
    std::unique_ptr<ScriptedDoor> two;
    store::Op op = tarnwick::testing::op("~push/t/notes").writer("did:dht:ann").value("{\"typing\":true}");
};

TEST_F(Forward, BothOtherDoorsHearThePushOnce) {
    const std::string a = hail::SigningKey::generate().address(), b = hail::SigningKey::generate().address();
    door_row(a, *one);
    door_row(b, *two);
    forward(op);
    auto lines = heard.wait_for(2);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"one PUSH.FWD s:tone|" + op.to_json_text(),
                                               "two PUSH.FWD s:ttwo|" + op.to_json_text()}));

    // Once both 204s are kept, the same op key goes to neither for 15 s.
    for (const auto& device : {a, b}) {
        const std::string mark = daemon::forward_mark(space, d->user_did() + "#" + device, op.key);
        for (int i = 0; i < 3000 && !d->caches().forwarded_pushes.contains(mark); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(d->caches().forwarded_pushes.contains(mark)) << mark;
    }
    clock.advance(5s);
    forward(op);
    const store::Op other = tarnwick::testing::op("~push/t/other").writer("did:dht:ann");
    forward(other);
    lines = heard.wait_for(4);
    EXPECT_EQ(count(lines, "~push/t/notes"), 2u);
    EXPECT_EQ(count(lines, "~push/t/other"), 2u);
    clock.advance(15s);
    forward(op);
    EXPECT_EQ(count(heard.wait_for(6), "~push/t/notes"), 4u);
}

}  // namespace
}  // namespace tarnwick::peer::forward_test
