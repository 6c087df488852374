// Two real `tarnwick` programs as two devices of one person, over
// loopback: A made the person's home and spaces; B was made a device of
// the person as pairing leaves one (A's seed and home given to a profile
// that never ran, a copy of the home kept through A's door, A's keeper
// listing B as the person's own). Everything B learns comes through the
// home's own rows, which B fetches through a datagram relay in front of
// A's door that keeps what it carries.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "daemon/devices/identity.hpp"
#include "eventually.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/spaces/caps.hpp"
#include "daemon/spaces/spaces.hpp"
#include "model/keeper.hpp"
#include "model/named_keys.hpp"
#include "model/own_rows.hpp"
#include "net/cut_relay.hpp"
#include "owner_api.hpp"
#include "seat_key_check.hpp"
#include "space_log.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing::own_rows_devices_program_test {
namespace {

namespace fs = std::filesystem;

// The bound handed to each eventually() wait below. These conditions hang on background passes of
// two separate programs, so the bound is generous; a shorter one could end a wait before a change
// has crossed from one side to the other.
constexpr auto k_long = std::chrono::seconds(150);

// The qualified call is needed: a plain eventually(ready, k_long) would find this one-parameter
// wrapper, which hides the outer function. From inside tarnwick, testing names tarnwick::testing
// and not the gtest namespace.
bool eventually(const std::function<bool()>& ready) { return testing::eventually(ready, k_long); }

// The ops of a row log on disk, read while the program may still write it.
std::vector<store::Op> log_of(const fs::path& folder) {
    // A log that can't be parsed yields an empty list, which a polling caller takes as "not yet"
    // and tries again. A check that loops over the ops passes on an empty list, so it needs a
    // count beside it to mean anything.
    auto ops = store::read_log(slurp(folder / "_meta" / "space.jsonl"));
    return ops ? *ops : std::vector<store::Op>{};
}
// The value of the newest op of the row in the log, by its clock.
std::optional<std::string> newest(const fs::path& folder, std::string_view key) {
    // File order plays no part: with clocks 5, 9, 7 the op at 9 is returned. Ops without a value
    // are passed over even when their clock is the highest, and on equal clocks the one earlier in
    // the file stays. The ops may be moved from, since the list is this loop's own temporary.
    std::optional<store::Op> top;
    for (auto& op : log_of(folder))
        if (op.key == key && op.value && (!top || op.hlc > top->hlc)) top = std::move(op);
    if (!top) return std::nullopt;
    return top->value;
}
// Counts each op of the row, with or without a value and even when the value repeats. Writing the
// same value again therefore raises the count, which is how the test notices a device echoing what
// it took in.
std::size_t ops_on(const fs::path& folder, std::string_view key) {
    std::size_t n = 0;
    for (const auto& op : log_of(folder))
        if (op.key == key) ++n;
    return n;
}

// The copy of a space kept in the profile, when there is one.
std::optional<space::Found> copy_of(const fs::path& profile, std::string_view address) {
    // Spaces without a replica record are skipped, so a space the profile owns itself is not found
    // here. The result pairs the copy's folder (first) with its record (second).
    for (auto& found : space::replicas(profile, Env::system()))
        if (found.second.replica && found.second.replica->address == address) return found;
    return std::nullopt;
}

// Loads the keeper from disk on each call, so a poll sees what the running program last saved
// there.
std::optional<keeper::Device> hardware_of(const fs::path& profile, std::string_view id) {
    for (const auto& device : keeper::Keeper::load(profile).hardware)
        if (device.id == id) return device;
    return std::nullopt;
}

// The order of calls matters. make_devices() runs once, before either program starts; then, at
// each round, A is started, front_a() is called, and only then is B started, because B's record of
// A's door is rewritten on disk in between.
class MyDevices : public TwoDaemons {
protected:
    // A's profile with its space, its home and what travels; B's profile
    // made the person's device, never started. Both stopped at the end.
    void make_devices() {
        ASSERT_NO_FATAL_FAILURE(own());
        // B's key is drawn here, before its profile exists, because A's keeper has to list B's
        // address first. The same 32 bytes go to make_as_mine() further down; a second draw there
        // would make a device A doesn't list.
        std::array<std::uint8_t, 32> secret{};
        std::random_device random;
        for (auto& byte : secret) byte = static_cast<std::uint8_t>(random());
        b_device = hail::SigningKey(std::span<const std::uint8_t, 32>(secret)).address();
        // The friend's key is dropped at once and only its address is kept: the contact is just a
        // list item, and nothing in the test runs under that identity.
        friend_did = "did:dht:" + hail::SigningKey::generate().address();

        std::optional<hail::Seed> seed;
        std::string home_keys;
        on_owner([&](daemon::Daemon& d) {
            auto key = daemon::home_key_to_write(d);
            ASSERT_TRUE(key) << key.error().message;
            me_key.emplace(*key);
            const auto link = daemon::home_link(d);
            ASSERT_TRUE(link);
            home = link->first;
            home_keys = link->second;
            auto kept = daemon::space_cap(d, home);
            ASSERT_TRUE(kept) << kept.error().message;
            home_cap.emplace(*kept);
            seed = d.vault().seed();
            a_vault = d.vault_path();
            a_device = daemon::device_did(d);
            // Each value set here is looked for on B later: the display name, mode, defaults,
            // pointer and hardware entry travel as separate rows under "me/". A value dropped here
            // needs its check and its entry in taken_rows dropped too.
            ASSERT_TRUE(d.change_keeper([&](keeper::Keeper& k) {
                const std::string did = "did:dht:" + b_device;
                k.devices.push_back(did);
                k.notes[did].about.daemon = true;
                k.notes[did].mine = true;
                k.display.name = "Rowan Ashdown";
                k.mode = "night";
                k.defaults["doc"] = "doc_editor";
                keeper::Pointer pointer;
                pointer.space = address;
                pointer.url = "https://example.org/plans";
                pointer.title = "Our plans";
                k.pointers["plans"] = pointer;
                keeper::Device desk = keeper::Device::fresh(keeper::About::this_machine());
                desk.name = "Desk";
                // The id is generated by fresh(), so it is kept for building both the row key
                // "me/hardware/<id>" and the owner API path "devices/<id>".
                hardware_id = desk.id;
                k.hardware.push_back(desk);
            }));
            // Held from here to the end of the lambda, so both lists go into the vault under one
            // lock.
            std::lock_guard lock(d.vault_lock());
            // Lists an older version kept whole, taken over at the next pass.
            const std::string book = R"([{"did":")" + friend_did + R"(","name":"Hazel Quickbeam"}])";
            ASSERT_TRUE(d.vault().put("book", as_bytes(book)));
            const std::string keys = R"({"orchard_key":{"created":1,"description":"Orchard","updated":1,"uses":{},)"
                                     R"("value":"sk-quince-7731"}})";
            ASSERT_TRUE(d.vault().put("keys", as_bytes(keys)));
        });
        // An ASSERT inside the lambda returns only from the lambda, not from make_devices().
        // Checking the three values here stops the setup before they are dereferenced below.
        ASSERT_TRUE(seed && me_key && home_cap);
        // Finds the folder and tier of A's home by the record's home flag. The tier is handed to
        // B's join, so B's copy is made with the tier A's home really has.
        for (const auto& [found, record] : space::all(a.folder(), Env::system()))
            if (record.home) {
                home_tier = record.tier;
                a_home = found;
            }
        ASSERT_FALSE(a_home.empty());
        fs::create_directories(a.folder() / "prefs");
        // The stream is a temporary, closed at the end of the statement, so the whole file is on
        // disk before A starts.
        std::ofstream(a.folder() / "prefs" / "os-prefs.css") << "body { color: teal; }";

        auto made = daemon::Daemon::make_as_mine(b.folder(), daemon::ListenAddress{},
                                                 daemon::Reaches{{relay.url()}, {}},
                                                 std::span<const std::uint8_t, 32>(secret));
        ASSERT_TRUE(made) << made.error().message;
        ASSERT_TRUE((*made)->become_mine(*seed, home, home + ":" + home_keys));
        b_vault = (*made)->vault_path();
        // Lets go of B's daemon in this process before its folder is changed by join() and later
        // opened by the real program. The vault path has to be read before this line, as the
        // daemon is gone after it.
        made->reset();
        // Port 1 only fills the place of the door: A isn't running, so its port isn't known yet.
        // front_a() replaces it before B first starts. join() answers with an error text, so the
        // empty string means success.
        ASSERT_EQ(two_profiles::join(b.folder(), home, "wt://127.0.0.1:1/" + home, home_tier, *home_cap, "Home",
                                     b_home, roles::Role::owner),
                  "");
    }

    // After A started: a relay in front of A's door (a new one when the
    // door moved), and B's copy of the home told to reach A through it.
    void front_a() {
        const std::uint16_t port = door_port(a);
        ASSERT_NE(port, 0);
        // A relay is tied to one port of A, so it is reused only while that port is the same.
        // Older relays stay in the list with what they recorded, and the search at the end of the
        // test covers them as well.
        if (fronts.empty() || fronts.back().first != port) {
            fronts.emplace_back(port, std::make_unique<net::test::CutRelay>(port));
            fronts.back().second->record();
        }
        auto record = space::Space::load(b_home);
        ASSERT_TRUE(record);
        // Only the port is the relay's; the home's address and the pin after "#" are still A's. B
        // thus expects A itself at the far end, reached by way of the relay.
        record->replica->door = "wt://127.0.0.1:" + std::to_string(fronts.back().second->port()) + "/" + home + "#" +
                                base64url_encode(a.pin);
        ASSERT_TRUE(record->save(b_home));
    }

    // The owner API of a running side: curl's answer, "<body> <status>".
    std::string owner(Side& side, const std::string& method, const std::string& path, const std::string& body) {
        // Address and token are looked up on each call, so the helper still works after a side was
        // restarted. The path and body sit in single quotes on a shell line, so neither may
        // contain a single quote.
        const std::string at = web_base(*side.running);
        const std::string token = owner_token(at, env(side));
        return curl("-H 'Authorization: Bearer " + token + "' -X " + method +
                    " -H 'Content-Type: application/json' --data '" + body + "' '" + at + "/owner/api/" + path + "'");
    }
    // A space made through the owner API: its address and folder.
    std::pair<std::string, fs::path> made_space(Side& side, const std::string& name) {
        // The answer looks like {"address":...} 200, and the body may hold spaces itself, so it is
        // cut at the last space. On another status the failure is recorded and an empty pair
        // returned; the caller must check for that before using the folder.
        const std::string answer = owner(side, "POST", "spaces", R"({"name":")" + name + R"("})");
        EXPECT_TRUE(answer.ends_with(" 200")) << answer;
        if (!answer.ends_with(" 200")) return {};
        const json view = json::parse(answer.substr(0, answer.rfind(' ')));
        return {view["address"].get<std::string>(), fs::path(view["dir"].get<std::string>())};
    }

    // The list item's name as the profile's daemon reads it.
    std::string contact_name(bool on_a) {
        // Gives an empty string when the friend isn't listed. The daemon is opened in the test
        // process, and each call in the test comes after that side's program was stopped.
        std::string name;
        const auto read = [&](daemon::Daemon& d) {
            for (const auto& entry : daemon::me_entries(d, "me/contact/"))
                if (entry.value("did", "") == friend_did) name = entry.value("name", "");
        };
        if (on_a) {
            on_owner(read);
        } else {
            on_device(read);
        }
        return name;
    }

    std::string home;
    // Both are optional because they exist only once make_devices() has read them from A. home_cap
    // is what B's copy of the home is joined with; me_key computes the sealed row names and opens
    // their values.
    std::optional<hail::CapabilityKey> home_cap, me_key;
    space::Tier home_tier = space::Tier::members;
    fs::path a_home, b_home;  // A's home and B's copy of it
    fs::path a_vault, b_vault;
    std::string a_device, b_device;  // their key addresses
    std::string friend_did;
    std::string hardware_id;
    std::vector<std::pair<std::uint16_t, std::unique_ptr<net::test::CutRelay>>> fronts;
};

// Runs in rounds: B takes in what A has, both sides change the same two rows while apart, and they
// meet again and must settle on one winner. Files are then searched with both programs stopped, so
// nothing changes underneath the checks.
TEST_F(MyDevices, OwnRowsFollow) {
    // owner() works through the curl command, so without it no space could be made or changed, and
    // the test is skipped instead of failing.
    if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(make_devices());

    // ---- taken in on B ----
    ASSERT_NO_FATAL_FAILURE(run_open(a));
    ASSERT_NO_FATAL_FAILURE(front_a());
    ASSERT_NO_FATAL_FAILURE(start_testing(b));
    // Both spaces are made after B was set up and started, so B can learn of them only through the
    // home's rows. One will be left and the other paused, to tell the two outcomes apart.
    const std::string leaving = made_space(a, "Quince Orchard").first;
    const auto [pausing, pausing_folder] = made_space(a, "Medlar Grove");
    ASSERT_FALSE(leaving.empty() || pausing.empty());
    std::ofstream(pausing_folder / "notes.txt") << "files arrive";
    // Detail for failed waits. The relayed counts tell a B that never got through to A (all 0)
    // from one that fetched the rows but didn't act on them.
    const auto said = [&] {
        std::string relayed;
        for (auto& [port, front] : fronts) relayed += " " + std::to_string(front->kept());
        return "\nrelayed:" + relayed + "\nA: " + a.running->err() + "\nB: " + b.running->out() + b.running->err();
    };
    // For the pausing space a file's content must arrive, not just its record, which shows that
    // the copy really syncs. The third space, address, existed before B did.
    ASSERT_TRUE(eventually([&] {
        const auto pausing_copy = copy_of(b.folder(), pausing);
        return pausing_copy && slurp(pausing_copy->first / "notes.txt") == "files arrive" &&
               copy_of(b.folder(), leaving) && copy_of(b.folder(), address);
    })) << "the spaces made on A are joined on B" << said();
    ASSERT_TRUE(eventually([&] {
        return keeper::Keeper::load(b.folder()).display.name == "Rowan Ashdown" &&
               slurp(b.folder() / "prefs" / "os-prefs.css") == "body { color: teal; }";
    })) << said();

    // Leaving and pausing on A follow on B.
    std::string answer = owner(a, "POST", "spaces/" + leaving + "/leave", "{}");
    ASSERT_TRUE(answer.ends_with(" 204")) << answer;
    answer = owner(a, "POST", "spaces/" + pausing + "/online", R"({"on":false})");
    ASSERT_TRUE(answer.ends_with(" 200")) << answer;
    // The two end differently on B: the left space's copy is gone altogether, while the paused one
    // is still there with its flag set.
    ASSERT_TRUE(eventually([&] {
        const auto paused = copy_of(b.folder(), pausing);
        return !copy_of(b.folder(), leaving) && paused && paused->second.replica->paused;
    })) << said();
    stop(b);

    // ---- apart: the same keeper row and the same list item changed on both ----
    const std::string hardware_row = "me/hardware/" + hardware_id;
    // The name of a list row is computed from me_key and the item's id, so the test can work out
    // which row to look at without opening any.
    const std::string contact_row = me::sealed_row("me/contact/", *me_key, friend_did);
    answer = owner(a, "PUT", "devices/" + hardware_id, R"({"name":"Kitchen"})");
    ASSERT_TRUE(answer.ends_with(" 200")) << answer;
    // The row must be in A's log before A stops; otherwise the round apart could begin with no
    // change on A's side. B is already stopped, so it can't have seen "Kitchen".
    ASSERT_TRUE(wait_logged(a_home, hardware_row, "Kitchen")) << a.running->err();
    stop(a);

    {
        const keeper::Keeper taken = keeper::Keeper::load(b.folder());
        EXPECT_EQ(taken.mode, "night");
        EXPECT_EQ(taken.defaults, (std::map<std::string, std::string>{{"doc", "doc_editor"}}));
        ASSERT_EQ(taken.pointers.count("plans"), 1u);
        EXPECT_EQ(taken.pointers.at("plans").url, "https://example.org/plans");
        EXPECT_EQ(taken.pointers.at("plans").space, address);
    }
    EXPECT_EQ(contact_name(false), "Hazel Quickbeam") << "the old list's item reads on B";
    on_device([&](daemon::Daemon& d) {
        const auto text = d.vault().get_str("keys");
        ASSERT_TRUE(text);
        const auto map = keys::read_map(*text);
        ASSERT_TRUE(map);
        ASSERT_EQ(map->count("orchard_key"), 1u);
        EXPECT_EQ(map->at("orchard_key").value, "sk-quince-7731");
    });
    // B wrote back none of what it took in.
    const std::set<std::string> taken_rows = {"me/display",
                                              "me/setting/mode",
                                              "me/defaults",
                                              "me/pointers",
                                              "me/prefs/os-prefs.css",
                                              hardware_row,
                                              contact_row,
                                              me::sealed_row("me/apikey/", *me_key, "orchard_key"),
                                              me::sealed_row("me/space/", *me_key, address)};
    // An op on one of these rows signed by B would mean that B sent back what it had just
    // received. The signer is searched for B's address as a part of the text, not compared whole.
    for (const auto& op : log_of(a_home)) {
        if (taken_rows.contains(op.key)) {
            EXPECT_EQ(op.by.find(b_device), std::string::npos) << op.to_json_text();
        }
        if (op.key.starts_with("me/")) {
            EXPECT_TRUE(op.by.find(a_device) != std::string::npos || op.by.find(b_device) != std::string::npos)
                << "an own row names its device: " << op.by;
        }
    }
    // Keeps the loop above from passing on nothing: with an empty or unreadable log each count
    // would be 0 and fail here.
    for (const std::string& row : taken_rows) EXPECT_GE(ops_on(a_home, row), 1u) << row << " stands";
    // Taken before the second round and compared at the end, so a restart, a conflict and a resume
    // all lie between the two counts.
    const std::size_t space_row_ops = ops_on(a_home, me::sealed_row("me/space/", *me_key, address));

    // A is stopped at this point, so B names the device "Attic" without knowing of "Kitchen". That
    // makes a true conflict on the row, not one edit following another.
    ASSERT_NO_FATAL_FAILURE(start_testing(b));
    answer = owner(b, "PUT", "devices/" + hardware_id, R"({"name":"Attic"})");
    ASSERT_TRUE(answer.ends_with(" 200")) << answer;
    ASSERT_TRUE(wait_logged(b_home, hardware_row, "Attic")) << b.running->err();
    stop(b);
    // The list item: B's change first, A's later.
    on_device([&](daemon::Daemon& d) {
        ASSERT_TRUE(daemon::me_put(d, "me/contact/", friend_did, json{{"did", friend_did}, {"name", "Hazel on B"}}));
    });
    on_owner([&](daemon::Daemon& d) {
        ASSERT_TRUE(daemon::me_put(d, "me/contact/", friend_did, json{{"did", friend_did}, {"name", "Hazel on A"}}));
    });
    // ---- together again: the op log's winner on both, written once ----
    ASSERT_NO_FATAL_FAILURE(run_open(a));
    ASSERT_NO_FATAL_FAILURE(front_a());
    ASSERT_NO_FATAL_FAILURE(start_testing(b));
    // The two sides need not hold the same ops of a row: the winner is
    // what travels.
    const auto same_winner = [&](const std::string& row) {
        // The check on a_top matters: two empty optionals compare equal, so a row missing on both
        // sides would otherwise count as agreement.
        const auto a_top = newest(a_home, row);
        return a_top && a_top == newest(b_home, row);
    };
    // Agreement of the logs isn't enough: each profile's keeper must also show the winning name.
    // The && order counts too, as newest() is dereferenced only after same_winner() has found the
    // row.
    ASSERT_TRUE(eventually([&] {
        const auto on_a = hardware_of(a.folder(), hardware_id);
        const auto on_b = hardware_of(b.folder(), hardware_id);
        return same_winner(hardware_row) && same_winner(contact_row) && on_a && on_b && on_a->name == on_b->name &&
               on_a->name == keeper::Device::deserialize(*newest(a_home, hardware_row)).value().name;
    })) << said();
    // Counted only now, since the exchange of the conflicting ops may itself add to either log.
    // From here on, each further op on these two rows would be a device writing the winner again.
    std::map<std::string, std::size_t> settled;
    for (const std::string& row : {hardware_row, contact_row}) {
        settled["A " + row] = ops_on(a_home, row);
        settled["B " + row] = ops_on(b_home, row);
    }
    // A resumes the paused space: passes run on both sides after the
    // conflict settled.
    answer = owner(a, "POST", "spaces/" + pausing + "/online", R"({"on":true})");
    ASSERT_TRUE(answer.ends_with(" 200")) << answer;
    // Seeing the resume on B proves that it took in rows after the counts were made. Without that,
    // unchanged counts could simply mean that nothing had run.
    ASSERT_TRUE(eventually([&] {
        const auto resumed = copy_of(b.folder(), pausing);
        return resumed && !resumed->second.replica->paused;
    })) << said();
    stop(b);
    stop(a);

    for (const std::string& row : {hardware_row, contact_row}) {
        EXPECT_EQ(ops_on(a_home, row), settled["A " + row]) << row << ": neither device writes it again";
        EXPECT_EQ(ops_on(b_home, row), settled["B " + row]) << row;
        EXPECT_EQ(stored(a_home, row), stored(b_home, row)) << row;
    }
    const auto won = stored(a_home, hardware_row);
    ASSERT_TRUE(won);
    const auto device = keeper::Device::deserialize(*won);
    ASSERT_TRUE(device);
    EXPECT_EQ(hardware_of(a.folder(), hardware_id)->name, device->name);
    EXPECT_EQ(hardware_of(b.folder(), hardware_id)->name, device->name);
    const auto item = me::open_value(*me_key, contact_row, stored(a_home, contact_row).value_or(""));
    ASSERT_TRUE(item);
    const std::string item_name = item->value("name", "");
    // Either name may win; what is required is one answer. Both daemons must read the very name
    // that the log's stored value opens to.
    EXPECT_TRUE(item_name == "Hazel on A" || item_name == "Hazel on B") << item_name;
    EXPECT_EQ(contact_name(true), item_name);
    EXPECT_EQ(contact_name(false), item_name);

    // The space row of the space both keep.
    const std::string space_row = me::sealed_row("me/space/", *me_key, address);
    const auto space_value = me::open_value(*me_key, space_row, stored(a_home, space_row).value_or(""));
    ASSERT_TRUE(space_value);
    EXPECT_EQ(space_value->value("address", ""), address);
    EXPECT_EQ(space_value->value("name", ""), "Shared");
    // The link inside the sealed value carries the space's capability. The same fragment is among
    // the secrets searched for below, so it has to be readable here with the key and nowhere in
    // the clear.
    EXPECT_NE(space_value->value("link", "").find(cap->to_fragment()), std::string::npos) << *space_value;
    EXPECT_EQ(ops_on(a_home, space_row), space_row_ops) << "neither device seals it over again";

    // ---- nothing readable in the clear ----
    const std::vector<std::string> secrets = {"Hazel Quickbeam", "Hazel on A", "Hazel on B", "sk-quince-7731",
                                              hex_encode(cap->bytes().view()), cap->to_fragment(),
                                              base64url_encode(cap->bytes().view()),
                                              std::string(reinterpret_cast<const char*>(cap->bytes().view().data()), 32)};
    for (const fs::path& root : {a.data, b.data})
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            // The two vault files are left out by exact path, because the contact list and the API
            // key were put there by the setup. Each other regular file under both data roots is
            // searched.
            if (!entry.is_regular_file() || entry.path() == a_vault || entry.path() == b_vault) continue;
            const std::string bytes = slurp(entry.path());
            for (const auto& secret : secrets) {
                EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path() << " holds " << secret;
            }
        }
    for (const fs::path& folder : {a_home, b_home})
        for (const auto& op : log_of(folder)) {
            // Only own rows are held to this. The whole op text is searched, so a space's name may
            // not show in the row key either, nor in any other field.
            if (!op.key.starts_with("me/")) continue;
            const std::string text = op.to_json_text();
            for (const std::string name : {"Quince Orchard", "Medlar Grove", "Shared"})
                EXPECT_EQ(text.find(name), std::string::npos) << op.key << " names " << name;
        }
    // Sums over all relays, also those in front of an earlier port of A. The total must be above
    // 0, or finding no secret in the recordings would say nothing.
    std::size_t carried = 0;
    for (auto& [port, front] : fronts) {
        carried += front->kept();
        for (const auto& secret : secrets) EXPECT_EQ(front->carrying(secret), 0u) << secret;
        for (const std::string name : {"Quince Orchard", "Medlar Grove"}) EXPECT_EQ(front->carrying(name), 0u);
    }
    EXPECT_GT(carried, 0u) << "the home travelled through the relay";
}

}  // namespace
}  // namespace tarnwick::testing::own_rows_devices_program_test
