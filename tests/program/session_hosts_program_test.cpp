// The session actions between two real programs, two devices of one
// person (A, which owns the space, and A2, which keeps it), through each
// program's owner API: A2 offers to host a frame several devices host and
// A lists it, after refusing while the two folders differ, and A2 then runs
// it; `run` moves a session of A's to A2 through A2's door, and answers 503
// once A2 is stopped.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "daemon/devices/identity.hpp"
#include "daemon/rows/row_writes.hpp"
#include "frames/fingerprint.hpp"
#include "model/keeper.hpp"
#include "model/row_keys.hpp"
#include "model/row_values.hpp"
#include "rows/multihost.hpp"
#include "seat_key_check.hpp"
#include "two_devices.hpp"
#include "two_profiles.hpp"
#include "vault/vault.hpp"

namespace tarnwick::testing::session_hosts_program_test {
namespace {

namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& holds) {
    for (const auto until = std::chrono::steady_clock::now() + k_patience; std::chrono::steady_clock::now() < until;) {
        if (holds()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return holds();
}

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

class SessionHosts : public TwoDevices {
protected:
    // A2 is one of the person's own computers, with a room of its own, as
    // pairing makes it; it keeps the home and the space. The ways to A's
    // door are written once A runs (`reach_a`).
    void pair_with_copy() {
        ASSERT_NO_FATAL_FAILURE(pair_mine());
        auto opened = vault::Vault::open(b.folder());
        ASSERT_TRUE(opened) << opened.error().message;
        const auto home_joined = opened->first->get_str("joined");
        ASSERT_TRUE(home_joined);
        opened->first.reset();
        ASSERT_EQ(two_profiles::join(b.folder(), address, "wt://127.0.0.1:1/" + address, tier, *cap, "Shared", copy,
                                     roles::Role::owner),
                  "");
        json joined = json::parse(*home_joined);
        joined[address] = hex_encode(cap->bytes().view());
        auto again = vault::Vault::open(b.folder());
        ASSERT_TRUE(again) << again.error().message;
        ASSERT_TRUE(again->first->put("joined", as_bytes(joined.dump())));
    }
    void reach_a() {
        ASSERT_NO_FATAL_FAILURE(reach_home_at_a());
        auto record = space::Space::load(copy);
        ASSERT_TRUE(record);
        record->replica->door = way(a);
        ASSERT_TRUE(record->save(copy));
    }
};

TEST_F(SessionHosts, HostingListingAndRunningOnTheOtherDevice) {
    ASSERT_NO_FATAL_FAILURE(pair_with_copy());
    const std::string a2 = device_key->address();
    const std::string a2_name = a.person + "#" + a2;
    std::string a_name;
    const fs::path served = space_folder();
    ASSERT_FALSE(served.empty());

    // A frame several devices host, in the space's files on A; two
    // sessions of a library frame both programs keep, running on A.
    const fs::path board = served / "apps" / "board";
    write_file(board / "frame.json", R"({"name":"Board","frame_type":"static","multihost":true})");
    write_file(board / "index.html", "<p>board</p>\n");
    for (const fs::path& profile : {a.folder(), b.folder()})
        write_file(profile / "frames" / "notes" / "frame.json", R"({"name":"Notes","frame_type":"static"})");
    {
        auto record = space::Space::load(served);
        ASSERT_TRUE(record);
        for (const char* id : {"notes_1", "notes_2"}) {
            space::Session session;
            session.id = id;
            session.frame = "notes";
            record->sessions.push_back(session);
        }
        ASSERT_TRUE(record->save(served));
    }
    on_owner([&](daemon::Daemon& d) {
        a_name = daemon::device_name(d);
        // The keeper names A2 as the person's room names their devices.
        ASSERT_TRUE(d.change_keeper([&](keeper::Keeper& k) {
            keeper::Device device;
            device.id = a2;
            device.name = "A2";
            device.kind = "desktop";
            device.os = "Linux";
            k.hardware.push_back(device);
            k.notes[device_did()].device = a2;
        }));
        // A made the board multi-host: its own offer and listing, and the
        // seat row marked shared.
        space::SeatRow seat;
        seat.address = hail::SigningKey::generate().address();
        seat.by = a.person;
        seat.multi = true;
        ASSERT_TRUE(daemon::write_row(d, address, multihost::offer_key("board", a_name),
                                      multihost::OfferRow{"apps/board", updates::fingerprint(board)}.to_text()));
        ASSERT_TRUE(daemon::write_row(d, address, multihost::host_key("board", a_name), json{{"by", a.person}}.dump()));
        ASSERT_TRUE(daemon::write_row(d, address, "seat/board", seat.to_text()));
    });
    ASSERT_FALSE(a_name.empty());

    ASSERT_NO_FATAL_FAILURE(run_open(a));
    ASSERT_NO_FATAL_FAILURE(reach_a());
    ASSERT_NO_FATAL_FAILURE(start_testing(b));
    const fs::path copied = copy / "apps" / "board" / "index.html";
    ASSERT_TRUE(wait_for_ops(copy / "_meta" / "space.jsonl", "seat/board", 1)) << logs();
    ASSERT_TRUE(eventually([&] { return slurp(copied) == "<p>board</p>\n"; })) << "the board's files reach A2" << logs();
    // A2's door row, by which A reaches it.
    ASSERT_TRUE(wait_for_ops(served / "_meta" / "space.jsonl", space::door_key(a.person, a2), 1)) << logs();

    const std::string sessions = "spaces/" + address + "/sessions/";
    using Said = std::pair<std::string, int>;
    const std::string listing = json{{"device", a2_name}}.dump();
    EXPECT_EQ(owner_post(a, sessions + "board/list", listing), Said("that device has not been offered for board", 400))
        << "nothing offered yet";

    // A2 offers; its folder then changes, and the change reaches A: the
    // offer names bytes A no longer holds.
    EXPECT_EQ(owner_post(b, sessions + "board/host", ""), Said("", 204)) << logs();
    ASSERT_TRUE(wait_for_ops(served / "_meta" / "space.jsonl", multihost::offer_key("board", a2_name), 1)) << logs();
    write_file(copied, "<p>board, changed on A2</p>\n");
    ASSERT_TRUE(eventually([&] { return slurp(board / "index.html") == "<p>board, changed on A2</p>\n"; }))
        << "A2's change reaches A" << logs();
    EXPECT_EQ(owner_post(a, sessions + "board/list", listing),
              Said("that device offered other bytes than this device holds: it offers again once the folder is the "
                   "same on both",
                   400));
    EXPECT_EQ(slurp(served / "_meta" / "space.jsonl").find("\"" + multihost::host_key("board", a2_name) + "\""),
              std::string::npos)
        << "nothing listed on a refusal";

    // Offered again over the same bytes: A lists A2, which starts the board.
    EXPECT_EQ(owner_post(b, sessions + "board/host", ""), Said("", 204)) << logs();
    ASSERT_TRUE(wait_for_ops(served / "_meta" / "space.jsonl", multihost::offer_key("board", a2_name), 2)) << logs();
    EXPECT_EQ(owner_post(a, sessions + "board/list", listing), Said("", 204)) << logs();
    EXPECT_TRUE(eventually([&] {
        const auto record = space::Space::load(copy);
        const space::Session* hosted = record ? record->session("board") : nullptr;
        return hosted && hosted->path == "apps/board" && hosted->runtime == space::Runtime::frame;
    })) << "A2 runs the board once listed" << logs();

    // A moves a session of its own to A2 through A2's door.
    EXPECT_EQ(owner_post(a, sessions + "notes_1/run", json{{"device", a2}}.dump()),
              Said(R"({"device":")" + a2 + R"(","id":"notes_1"})", 200))
        << logs();
    {
        const auto record = space::Space::load(copy);
        ASSERT_TRUE(record);
        const space::Session* moved = record->session("notes_1");
        ASSERT_TRUE(moved) << "A2 runs notes_1";
        EXPECT_EQ(moved->frame, "notes");
    }
    EXPECT_EQ(owner_post(a, sessions + "notes_1/run", json{{"device", "nobody"}}.dump()),
              Said("nobody is not a device of yours", 400));

    // With A2 stopped, nobody answers at its door.
    stop(b);
    EXPECT_EQ(owner_post(a, sessions + "notes_2/run", json{{"device", a2}}.dump()),
              Said("A2 can't be reached right now", 503))
        << logs();
    stop(a);
    const auto kept = space::Space::load(served);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->session("notes_2")) << "still A's after the 503";
}

}  // namespace
}  // namespace tarnwick::testing::session_hosts_program_test
