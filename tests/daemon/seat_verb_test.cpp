// SEAT over real QUIC: the door of an own space makes a seat once for a
// session that runs or may run there, and refuses what names nothing.

#include <gtest/gtest.h>

#include "daemon/rows/row_writes.hpp"
#include "daemon/runtime.hpp"
#include "daemon/seats/seats.hpp"
#include "door_client.hpp"
#include "spaces_fixture.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tarnwick::daemon::seat_verb_test {
namespace {

// Members are destroyed in reverse order, so the client goes before the runtime and the
// environment setting goes last.
class SeatVerb : public testing::SpacesTest {
protected:
    testing::ScopedEnv door_port_env{"TARNWICK1_DOOR_PORT", nullptr};
    Runtime runtime{2, 2};
    testing::DoorClient door;
};

TEST_F(SeatVerb, ASeatIsMadeOnceForWhatRunsInTheSpace) {
    const std::string address = own("team", 5);
    auto live = raise(address);
    const std::string person = d->user_did();
    // This row is what makes "notes" a session of the space; the test never adds it to the record
    // itself.
    ASSERT_TRUE(write_row(*d, address, "session/" + person + "#dev1/notes", R"({"frame":"notes"})"));
    const std::filesystem::path frame = folder_of("team") / "apps" / "site";
    std::filesystem::create_directories(frame);
    { std::ofstream(frame / "index.html") << "<p>hi</p>"; }

    const auto port = bring_door_up(*d, runtime);
    ASSERT_TRUE(port) << port.error().message;
    auto session = door.connect(*d, *port, "/" + address);
    ASSERT_TRUE(session) << session.error().message;
    live->access->owners.set({person});
    const std::string token = live->access->new_device_session(person, person, std::nullopt);
    // The words are an id, or an id and a folder relative to the space's folder, as in "site
    // apps/site".
    auto ask = [&](const std::string& words) { return door.ask(*session, "SEAT " + words + " s:" + token + "\n"); };
    // Splits the status line from the JSON body. The npos check matters because npos + 1 wraps to
    // 0, which would parse the status line as JSON. A refusal keeps its full text, so a failed
    // comparison shows it.
    auto address_in = [](const std::string& answer) -> std::string {
        const auto line = answer.find('\n');
        if (answer.substr(0, 4) != "200 " || line == std::string::npos) return "refused: " + answer;
        return json::parse(answer.substr(line + 1)).value("address", "");
    };

    const std::string first = address_in(ask("notes"));
    // Loaded only after the first request, so it reads what the door wrote to disk.
    auto record = *space::Space::load(folder_of("team"), clock);
    EXPECT_EQ(record.seat("notes"), first);                       // saved in the record
    EXPECT_EQ(session_address_of(*d, record, "notes"), first);   // its key held here
    EXPECT_EQ(address_in(ask("notes")), first);                  // made once
    EXPECT_FALSE(address_in(ask("site apps/site")).starts_with("refused"));  // a frame folder
    EXPECT_FALSE(address_in(ask("space_fileview")).starts_with("refused"));  // the drawing frame

    // The sentence is 40 bytes long, so the expected answer starts with "404 40 text/plain".
    const std::string nothing = "no session of that id runs in this space";
    // An id with no row, a folder that was not created and a path climbing out of the space all
    // get the same answer.
    for (const std::string words : {"ghost", "other apps/none", "other ../apps/site"})
        EXPECT_EQ(ask(words), "404 " + std::to_string(nothing.size()) + " text/plain\n" + nothing) << words;
    // The door was brought up on `runtime`, so it is withdrawn while that still exists.
    withdraw_door(*d);
}

}  // namespace
}  // namespace tarnwick::daemon::seat_verb_test
