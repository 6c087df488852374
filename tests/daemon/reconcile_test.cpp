// A reconciliation on a daemon with a space served by hand: the row of a
// session running here, no write when nothing changed, the hand-over to a
// newer device of the person, drops one per run until none is left, and
// the spaces that get nothing.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/devices/identity.hpp"
#include "daemon/published/things.hpp"
#include "daemon/rows/rows.hpp"
#include "door/live_space.hpp"
#include "frames/manifest.hpp"
#include "model/row_keys.hpp"
#include "model/row_values.hpp"
#include "spaces_fixture.hpp"
#include "substrate/keys.hpp"

namespace tarnwick::daemon::reconcile_test {
namespace {

const std::string k_laptop = "laptoplaptoplaptoplaptoplaptoplaptoplaptoplaptoplap";

space::Session board(const std::string& id, std::uint64_t since = 0) {
    space::Session out;
    out.id = id;
    out.frame = "board";
    out.title = "Board " + id;
    out.since = since;
    return out;
}

struct Reconcile : testing::SpacesTest {
    std::shared_ptr<door::FrameRun> runs_here(const std::shared_ptr<door::LiveSpace>& live, const std::string& id) {
        auto run = std::make_shared<door::FrameRun>();
        run->id = id;
        library::Manifest manifest;
        manifest.name = "Board";
        run->parsed = std::make_shared<const library::Manifest>(manifest);
        live->runs.write([&](auto& runs) { runs.push_back(run); });
        return run;
    }
    std::string own_key(const std::string& id) { return space::session_key(d->user_did(), device_did(*d), id); }
    std::optional<store::Op> own_row(const std::string& name, const std::string& id) {
        return last(rows_of(name), own_key(id));
    }
    bool running(const std::shared_ptr<door::LiveSpace>& live, const std::string& id) {
        return live->session(id) != nullptr;
    }
};

TEST_F(Reconcile, ARunHereGetsItsRowOnceAndANewerDeviceTakesItOver) {
    const std::string address = own("plain", 3, [](space::Space& r) { r.sessions = {board("s")}; });
    const auto live = raise(address);
    runs_here(live, "s");

    ASSERT_TRUE(reconcile_sessions(*d, address));
    const auto first = own_row("plain", "s");
    ASSERT_TRUE(first && first->value);
    const auto parsed_first = space::SessionRow::parse(*first->value);
    ASSERT_TRUE(parsed_first);
    EXPECT_EQ(parsed_first->name, "Board s");
    EXPECT_EQ(parsed_first->since, 0u);

    // The first run settled the session's seat; the next carries it and
    // dates the row from the first one.
    ASSERT_TRUE(reconcile_sessions(*d, address));
    const auto row = own_row("plain", "s");
    ASSERT_TRUE(row && row->value);
    const auto parsed = space::SessionRow::parse(*row->value);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->seat.empty());
    EXPECT_EQ(parsed->since, first->hlc);

    const std::size_t ops = rows_of("plain").size();
    ASSERT_TRUE(reconcile_sessions(*d, address));
    EXPECT_EQ(rows_of("plain").size(), ops) << "nothing changed, nothing written";

    // The laptop's row starts at the same time: nothing moves.
    space::SessionRow laptop = *parsed;
    laptop.since = parsed->since;
    const std::string laptop_key = space::session_key(d->user_did(), k_laptop, "s");
    ASSERT_TRUE(write_row(*d, address, laptop_key, laptop.to_text()));
    ASSERT_TRUE(reconcile_sessions(*d, address));
    EXPECT_TRUE(running(live, "s"));

    // A later start there hands it over: stopped here, and this device's row goes.
    laptop.since = parsed->since + 1;
    ASSERT_TRUE(write_row(*d, address, laptop_key, laptop.to_text()));
    ASSERT_TRUE(reconcile_sessions(*d, address));
    EXPECT_FALSE(running(live, "s"));
    const auto after = own_row("plain", "s");
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->value);
    EXPECT_EQ(space::Space::load(folder_of("plain"))->session("s"), nullptr);
}

TEST_F(Reconcile, DropRowsDropEveryMatchingSessionOneARun) {
    const std::string address =
        own("plain", 3, [](space::Space& r) { r.sessions = {board("a", 1), board("b", 1), board("keep", 1)}; });
    const auto live = raise(address);
    runs_here(live, "a");
    runs_here(live, "keep");
    ASSERT_TRUE(reconcile_sessions(*d, address));
    ASSERT_TRUE(own_row("plain", "a") && own_row("plain", "a")->value);

    ASSERT_TRUE(write_row(*d, address, "settings/dropped/a", "{}"));
    ASSERT_TRUE(write_row(*d, address, "settings/dropped/b", "{}"));
    ASSERT_TRUE(reconcile_sessions(*d, address));

    const auto record = space::Space::load(folder_of("plain"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->session("a"), nullptr);
    EXPECT_EQ(record->session("b"), nullptr) << "the drop's own reconciliation drops the second";
    EXPECT_NE(record->session("keep"), nullptr);
    EXPECT_FALSE(running(live, "a"));
    EXPECT_TRUE(running(live, "keep"));
    EXPECT_FALSE(own_row("plain", "a")->value);
    ASSERT_TRUE(own_row("plain", "keep"));
    EXPECT_TRUE(own_row("plain", "keep")->value);
}

TEST_F(Reconcile, SpacesThatGetNoRows) {
    // Not served here.
    const std::string idle = own("idle", 4, [](space::Space& r) { r.sessions = {board("s")}; });
    EXPECT_TRUE(reconcile_sessions(*d, idle));
    EXPECT_FALSE(own_row("idle", "s"));

    // The trial space: woken and seated, nothing more, even with a drop row.
    const std::string trial = own("trial", 5, [](space::Space& r) {
        r.trial = true;
        r.sessions = {board("s", 1)};
    });
    const auto live = raise(trial);
    runs_here(live, "s");
    ASSERT_TRUE(write_row(*d, trial, "settings/dropped/s", "{}"));
    EXPECT_TRUE(reconcile_sessions(*d, trial));
    EXPECT_FALSE(own_row("trial", "s"));
    EXPECT_NE(space::Space::load(folder_of("trial"))->session("s"), nullptr);
}


TEST_F(Reconcile, RowsOthersWroteStopAndDropNothingAndSayNothing) {
    const std::string address = own("plain", 3, [](space::Space& r) { r.sessions = {board("s", 1)}; });
    const auto live = raise(address);
    runs_here(live, "s");
    ASSERT_TRUE(reconcile_sessions(*d, address));
    ASSERT_TRUE(reconcile_sessions(*d, address));  // seated
    const auto mine = own_row("plain", "s");
    ASSERT_TRUE(mine && mine->value);

    const std::string stranger = "did:dht:" + hail::SigningKey::generate().address();
    space::SessionRow later = *space::SessionRow::parse(*mine->value);
    later.since = ~std::uint64_t{0} / 2;
    // Another person's row for the id, started later.
    ASSERT_TRUE(put_row(*d, address, space::session_key(stranger, k_laptop, "s"), later.to_text(),
                        "member:" + stranger, std::nullopt));
    // The person's other device with a value that is no session row.
    ASSERT_TRUE(write_row(*d, address, space::session_key(d->user_did(), k_laptop, "s"), "{\"since\":\"soon\""));
    // A drop by someone this device takes no drops from.
    ASSERT_TRUE(put_row(*d, address, "settings/dropped/s", "{}", "member:" + stranger, std::nullopt));

    ::testing::internal::CaptureStderr();
    const auto done = reconcile_sessions(*d, address);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(said, "");
    EXPECT_TRUE(running(live, "s"));
    EXPECT_NE(space::Space::load(folder_of("plain"))->session("s"), nullptr);
    EXPECT_EQ(own_row("plain", "s")->value, mine->value);
}

}  // namespace
}  // namespace tarnwick::daemon::reconcile_test
