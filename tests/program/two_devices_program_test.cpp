// Two real `tarnwick` programs as two devices of one person: A holds the
// person's identity and owns a space; B is one of the person's shared
// devices, made so as pairing leaves it (B's vault turned into a device of
// the person with a delegation that passes the check kept for boot files,
// and A's keeper listing B as a shared computer running this program).
// B keeps the space through A's door. A session of the person running on
// B reaches A, where it gets its seat row and, in the person's home, its
// seat key sealed to B alone; once B is no longer a shared device the next
// settling deletes that row.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "daemon/devices/identity.hpp"
#include "daemon/rows/row_writes.hpp"
#include "daemon/seats/seats.hpp"
#include "daemon/spaces/spaces.hpp"
#include "substrate/frame_record.hpp"
#include "model/keeper.hpp"
#include "model/row_keys.hpp"
#include "model/row_values.hpp"
#include "seat_key_check.hpp"
#include "substrate/delegation.hpp"
#include "substrate/seal.hpp"
#include "two_devices.hpp"
#include "vault/boot_file.hpp"

namespace tarnwick::testing::two_devices_program_test {
namespace {

namespace fs = std::filesystem;

TEST_F(TwoDevices, SeatKey) {
    ASSERT_NO_FATAL_FAILURE(pair_devices());
    // The session runs on B: its row as it reached A. (B itself, which
    // does not run it, would take its row back at its next reconciliation.)
    const std::string session = "session/" + a.person + "#" + device_key->address() + "/s1";
    on_owner([&](daemon::Daemon& d) {
        auto written = daemon::write_row(d, address, session, R"({"frame":"notes","name":"Notes"})");
        ASSERT_TRUE(written) << written.error().message;
    });
    ASSERT_NO_FATAL_FAILURE(start_testing(a));

    const fs::path home = home_folder();
    ASSERT_FALSE(home.empty());
    const fs::path served = space_folder();
    ASSERT_FALSE(served.empty());
    const std::string key_row = daemon::seat_key_row(device_key->address(), address, "s1");
    ASSERT_TRUE(wait_for_ops(served / "_meta" / "space.jsonl", session, 1)) << a.running->err();
    ASSERT_TRUE(wait_for_ops(home / "_meta" / "space.jsonl", key_row, 1)) << a.running->err();
    stop(a);

    std::optional<std::string> seat_row;
    ASSERT_NO_FATAL_FAILURE(
        expect_seat_key(served, home, "s1", key_row, a.person, *device_key, *a.person_key, seat_row));

    // B no longer shared: the next settling, set off by the session's row
    // changing on B, deletes the row.
    on_owner([&](daemon::Daemon& d) {
        ASSERT_TRUE(d.change_keeper([&](keeper::Keeper& k) { k.notes[device_did()].mine = true; }));
    });
    on_device([&](daemon::Daemon& d) {
        ASSERT_TRUE(daemon::write_row(d, address, session, R"({"frame":"notes","name":"Notes again"})"));
    });
    ASSERT_NO_FATAL_FAILURE(start_testing(a));
    {
        // A's door moved with the restart; B is told where it is now.
        auto moved = space::Space::load(copy);
        ASSERT_TRUE(moved);
        moved->replica->door = way(a);
        ASSERT_TRUE(moved->save(copy));
    }
    ASSERT_NO_FATAL_FAILURE(start_testing(b));
    ASSERT_TRUE(wait_for_ops(home / "_meta" / "space.jsonl", key_row, 2)) << a.running->err() << b.running->err();
    stop(b);
    stop(a);
    EXPECT_FALSE(stored(home, key_row));
    EXPECT_EQ(stored(served, "seat/s1"), seat_row);
}

// B takes over at the person's asking a session that A's device runs: a
// stranger is refused, so is a folder with a server half and an id no
// device runs; the library frame is then B's, as A's row described it.
TEST_F(TwoDevices, SessionRunTakesTheRunOver) {
    ASSERT_NO_FATAL_FAILURE(pair_devices());
    std::string a_device;
    on_owner([&](daemon::Daemon& d) { a_device = daemon::device_name(d); });
    ASSERT_FALSE(a_device.empty());
    const std::string rows = "session/" + a.person + "#" + a_device + "/";
    {
        fs::create_directories(b.folder() / "frames" / "notes");
        std::ofstream(b.folder() / "frames" / "notes" / "frame.json") << R"({"name":"Notes","kind":"space"})";
        fs::create_directories(copy / "apps" / "counter");
        std::ofstream(copy / "apps" / "counter" / "frame.json") << R"({"frame_type":"tandem"})";
    }
    on_device([&](daemon::Daemon& d) {
        for (const auto& [id, value] :
             {std::pair<std::string, std::string>{"notes_ab", R"({"frame":"notes","name":"Notes","open":"docs/a.md"})"},
              std::pair<std::string, std::string>{"count_ab", R"({"path":"apps/counter","runtime":"frame"})"}}) {
            auto written = daemon::write_row(d, address, rows + id, value);
            ASSERT_TRUE(written) << written.error().message;
        }
    });
    ASSERT_NO_FATAL_FAILURE(read_b_pin());
    ASSERT_NO_FATAL_FAILURE(start_testing(b));
    peer::run_on(client.io);
    const std::string token = sign_in(b, a);
    ASSERT_FALSE(token.empty());
    const auto record_bytes = [&] {
        std::ifstream in(copy / "_meta" / "space.json", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string before = record_bytes();

    using Answer = std::pair<std::uint16_t, std::string>;
    EXPECT_EQ(ask(b, "SESSION.RUN notes_ab").first, 403) << "a stranger";
    EXPECT_EQ(ask(b, "SESSION.RUN count_ab s:" + token),
              Answer(400, "apps/counter has a backend, which runs on a device by your yes there: open this space on "
                          "that device and choose Run as a frame on the folder"));
    EXPECT_EQ(ask(b, "SESSION.RUN none_ab s:" + token),
              Answer(400, "no frame none_ab of yours runs on another device of yours"));
    EXPECT_EQ(record_bytes(), before);

    EXPECT_EQ(ask(b, "SESSION.RUN notes_ab s:" + token), Answer(200, R"({"id":"notes_ab"})")) << b.running->err();
    EXPECT_EQ(ask(b, "SESSION.RUN notes_ab s:" + token), Answer(400, "notes_ab already runs here"));
    stop(b);

    auto saved = space::Space::load(copy);
    ASSERT_TRUE(saved);
    const space::Session* taken = saved->session("notes_ab");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->frame, "notes");
    EXPECT_EQ(taken->title, "Notes");
    EXPECT_FALSE(taken->path);
    EXPECT_EQ(taken->runtime, space::Runtime::static_);
    EXPECT_FALSE(taken->approved);
    EXPECT_EQ(taken->open, "docs/a.md");
    EXPECT_GT(taken->since, 0u);
    EXPECT_TRUE(saved->seat("notes_ab")) << "seated";
}

// With A stopped, B (holding the copy's record key as own rows leave it)
// signs the space's record again with its own door first, once the one on
// the relay is a republish period (5 s here) old, and not before.
TEST_F(TwoDevices, AnotherDeviceRenewsAStaleRecordWithItsOwnDoorFirst) {
    ASSERT_NO_FATAL_FAILURE(pair_devices());
    std::optional<hail::CapabilityKey> record_key;
    std::optional<hail::CapabilityKey> record_cap;
    on_owner([&](daemon::Daemon& d) {
        auto key = daemon::record_key_of(d, address);
        ASSERT_TRUE(key && key->has_value());
        record_key = **key;
        record_cap = daemon::record_cap_for(d, address);
    });
    on_device([&](daemon::Daemon& d) {
        std::lock_guard lock(d.vault_lock());
        ASSERT_TRUE(d.vault().put(daemon::record_key_slot(address), record_key->bytes().view()));
        if (record_cap) {
            ASSERT_TRUE(d.vault().put(daemon::record_cap_slot(address), record_cap->bytes().view()));
        }
    });
    ASSERT_NO_FATAL_FAILURE(start_testing(a));
    ASSERT_NO_FATAL_FAILURE(start_testing(b));
    // B's copy has A's rows (the owner row among them) before A goes.
    ASSERT_TRUE(wait_for_ops(copy / "_meta" / "space.jsonl", "settings/owner", 1)) << "B: " << b.running->err();
    stop(a);

    // The records of the space as the relay took them, in order.
    auto records = [&] {
        std::vector<hail::FrameRecord> out;
        for (const auto& body : relay.puts_of(address)) {
            auto packet = hail::SignedPacket::from_relay(address, as_bytes(body));
            if (!packet) continue;
            auto record = packet->open(record_cap ? &*record_cap : nullptr);
            if (!record) record = packet->open(nullptr);
            if (record) out.push_back(*record);
        }
        return out;
    };
    auto renewed = [&](const std::vector<hail::FrameRecord>& all) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < all.size(); ++i)
            if (!all[i].executors.empty() && all[i].executors[0].device_pk == device_key->address()) return i;
        return std::nullopt;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    std::vector<hail::FrameRecord> all = records();
    while (!renewed(all) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        all = records();
    }
    const auto at = renewed(all);
    ASSERT_TRUE(at) << "B: " << b.running->err();
    ASSERT_GT(*at, 0u) << "A published the space first";
    const hail::FrameRecord& before = all[*at - 1];
    const hail::FrameRecord& mine = all[*at];
    EXPECT_GE(mine.published_at, before.published_at + 5) << "renewed only once the record was stale";
    EXPECT_GT(mine.seq, before.seq);
    EXPECT_TRUE(mine.open);
    stop(b);
}

// A session of a library frame that both devices keep: A runs it and gets
// its row; B starts it later, so A hands it over (stops it, its row goes)
// while B's row stays; a drop row the person writes on A drops it on B.
TEST_F(TwoDevices, ANewerStartOnTheOtherDeviceTakesTheSessionOver) {
    ASSERT_NO_FATAL_FAILURE(pair_devices());
    std::string a_device;
    on_owner([&](daemon::Daemon& d) { a_device = daemon::device_did(d); });
    const fs::path served = space_folder();
    ASSERT_FALSE(served.empty());
    const auto add_session = [](const fs::path& folder, const fs::path& profile) {
        fs::create_directories(profile / "frames" / "notes");
        std::ofstream(profile / "frames" / "notes" / "frame.json")
            << R"({"name":"Notes","description":"Notes kept together","frame_type":"static"})";
        auto record = space::Space::load(folder);
        ASSERT_TRUE(record);
        space::Session session;
        session.id = "notes_1";
        session.frame = "notes";
        record->sessions.push_back(session);
        ASSERT_TRUE(record->save(folder));
    };
    ASSERT_NO_FATAL_FAILURE(add_session(served, a.folder()));
    const std::string a_row = space::session_key(a.person, a_device, "notes_1");
    const std::string b_row = space::session_key(a.person, device_key->address(), "notes_1");

    ASSERT_NO_FATAL_FAILURE(start_testing(a));
    ASSERT_TRUE(wait_for_ops(served / "_meta" / "space.jsonl", a_row, 1)) << a.running->err();
    stop(a);
    const auto first = stored(served, a_row);
    ASSERT_TRUE(first);
    const auto row = space::SessionRow::parse(*first);
    ASSERT_TRUE(row) << *first;
    EXPECT_EQ(row->by, a.person);
    EXPECT_EQ(row->frame, "notes");
    EXPECT_EQ(row->name, "Notes");
    EXPECT_EQ(row->type, "Static");
    EXPECT_EQ(row->description, "Notes kept together");
    EXPECT_EQ(row->since, 0u);

    // B keeps the session too and starts it now, later than A did.
    ASSERT_NO_FATAL_FAILURE(add_session(copy, b.folder()));
    ASSERT_NO_FATAL_FAILURE(start_testing(a));
    {
        auto moved = space::Space::load(copy);
        ASSERT_TRUE(moved);
        moved->replica->door = way(a);
        ASSERT_TRUE(moved->save(copy));
    }
    ASSERT_NO_FATAL_FAILURE(start_testing(b));
    ASSERT_TRUE(wait_for_ops(served / "_meta" / "space.jsonl", a_row, 2))
        << "A: " << a.running->err() << "\nB: " << b.running->err();
    ASSERT_TRUE(wait_for_ops(served / "_meta" / "space.jsonl", b_row, 1)) << a.running->err();
    stop(b);
    stop(a);
    EXPECT_FALSE(stored(served, a_row)) << "A's row went with its run";
    EXPECT_TRUE(stored(served, b_row));
    EXPECT_TRUE(stored(copy, b_row));
    const auto kept = space::Space::load(served);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->session("notes_1"), nullptr) << "stopped on A";

    // The person drops it, from A: B, where it runs now, drops it too and
    // its row goes.
    on_owner([&](daemon::Daemon& d) { ASSERT_TRUE(daemon::write_row(d, address, "settings/dropped/notes_1", "{}")); });
    ASSERT_NO_FATAL_FAILURE(start_testing(a));
    {
        auto moved = space::Space::load(copy);
        ASSERT_TRUE(moved);
        moved->replica->door = way(a);
        ASSERT_TRUE(moved->save(copy));
    }
    ASSERT_NO_FATAL_FAILURE(start_testing(b));
    ASSERT_TRUE(wait_for_ops(served / "_meta" / "space.jsonl", b_row, 2))
        << "A: " << a.running->err() << "\nB: " << b.running->err();
    // On a slow machine B may rewrite its row once more before the drop
    // reaches it, so its deletion can be a later op.
    for (const auto until = std::chrono::steady_clock::now() + k_patience;
         stored(served, b_row) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop(b);
    stop(a);
    EXPECT_FALSE(stored(served, b_row));
    const auto dropped = space::Space::load(copy);
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->session("notes_1"), nullptr) << "dropped on B";
}

// A published session running on B, as its row and B's door row reached
// A: A, which holds the seat's key, signs the record at the seat with B's
// door as the way in. Once A takes the session over, the seat's record is
// A's own: the record closing B's hosting is signed in the same run, just
// before it, and so never pushed (a relay is sent only the newest).
TEST_F(TwoDevices, ASessionPublishedOnTheOtherDeviceIsSignedHereWithItsDoorUntilItMovesHere) {
    ASSERT_NO_FATAL_FAILURE(pair_devices());
    ASSERT_NO_FATAL_FAILURE(read_b_pin());
    const fs::path served = space_folder();
    ASSERT_FALSE(served.empty());
    const hail::SigningKey seat = hail::SigningKey::generate();
    fs::create_directories(a.folder() / "frames" / "notes");
    std::ofstream(a.folder() / "frames" / "notes" / "frame.json") << R"({"name":"Notes","frame_type":"static"})";
    {
        auto record = space::Space::load(served);
        ASSERT_TRUE(record);
        record->seats["notes_b"] = seat.address();
        ASSERT_TRUE(record->save(served));
    }
    on_owner([&](daemon::Daemon& d) {
        {
            std::lock_guard lock(d.vault_lock());
            ASSERT_TRUE(d.vault().put(daemon::seat_key_slot(address, "notes_b"), seat.secret().view()));
        }
        space::SessionRow row;
        row.id = "notes_b";
        row.by = a.person;
        row.frame = "notes";
        row.name = "Notes";
        row.seat = seat.address();
        row.since = 1;
        ASSERT_TRUE(daemon::write_row(d, address, space::session_key(a.person, device_key->address(), "notes_b"),
                                      row.to_text()));
        space::DoorRow door;
        door.url = "http://127.0.0.1:9/t/" + address;
        hail::Executor executor;
        executor.device_pk = device_key->address();
        executor.direct_addrs = {"127.0.0.1:9"};
        executor.cert_hash = base64url_encode(b.pin);
        door.executor = executor;
        ASSERT_TRUE(daemon::write_row(d, address, space::door_key(a.person, device_key->address()), door.to_text()));
        ASSERT_TRUE(daemon::write_row(d, address, "publish/frames/notes_b", "open"));
    });

    // The records at the seat as the relay took them.
    const auto records = [&](std::size_t after) {
        std::vector<hail::FrameRecord> out;
        const auto puts = relay.puts_of(seat.address());
        for (std::size_t i = after; i < puts.size(); ++i) {
            auto packet = hail::SignedPacket::from_relay(seat.address(), as_bytes(puts[i]));
            if (!packet) continue;
            if (auto opened = packet->open(nullptr)) out.push_back(*opened);
        }
        return out;
    };
    const auto wait_for = [&](std::size_t after, const std::function<bool(const hail::FrameRecord&)>& wanted) {
        for (const auto until = std::chrono::steady_clock::now() + k_patience;
             std::chrono::steady_clock::now() < until;) {
            for (const auto& record : records(after))
                if (wanted(record)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };

    ASSERT_NO_FATAL_FAILURE(start_testing(a));
    const auto leads = [](const net::CertHash& pin) {
        return [hash = base64url_encode(pin)](const hail::FrameRecord& record) {
            return record.open && !record.executors.empty() && record.executors[0].cert_hash == hash;
        };
    };
    EXPECT_TRUE(wait_for(0, [&](const hail::FrameRecord& record) {
        return leads(b.pin)(record) && record.executors[0].direct_addrs == std::vector<std::string>{"127.0.0.1:9"};
    })) << "B's door leads the record A signs at the seat\n" << a.running->err();

    peer::run_on(client.io);
    const std::string token = sign_in(a, a);
    ASSERT_FALSE(token.empty());
    const std::size_t seen = relay.puts_of(seat.address()).size();
    EXPECT_EQ(ask(a, "SESSION.RUN notes_b s:" + token),
              std::make_pair(std::uint16_t{200}, std::string(R"({"id":"notes_b"})")))
        << a.running->err();
    EXPECT_TRUE(wait_for(seen, leads(a.pin))) << "A's door leads once the session runs there\n" << a.running->err();
    for (const auto& record : records(seen)) EXPECT_FALSE(leads(b.pin)(record)) << "B's hosting is not signed again";
    stop(a);
}

}  // namespace
}  // namespace tarnwick::testing::two_devices_program_test
