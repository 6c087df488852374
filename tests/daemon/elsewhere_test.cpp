// The sessions of a space that run on other devices, newest first, with
// who runs them, where, and whether their device was heard from lately.

#include <gtest/gtest.h>

#include <limits>

#include "daemon/seats/elsewhere.hpp"

namespace tarnwick::daemon::elsewhere_test {
namespace {

// Feeds hand-made session and door rows to elsewhere_at with a fixed time, person and device, so
// the results depend on no daemon, disk or clock. Rows pass through listed, which supplies those
// fixed values, and come back as entries whose order, names and JSON are checked.
const std::string k_me = "did:dht:me";
const std::string k_ann = "did:dht:ann";
const std::string k_here = "herede";
constexpr std::uint64_t k_now = 1'700'000'000;

// A since of 0 stands for a row without a start time, which is then placed by its written time.
space::SessionRow row(std::string id, std::string by, std::string device, std::uint64_t since, std::uint64_t written,
                      std::optional<std::string> path = std::nullopt, std::string name = "") {
    space::SessionRow out;
    out.id = std::move(id);
    out.by = std::move(by);
    out.device = std::move(device);
    out.since = since;
    out.written = written;
    out.frame = "notes";
    out.path = std::move(path);
    out.runtime = "frame";
    out.name = std::move(name);
    return out;
}

space::DoorRow door_at(std::uint64_t at) { return space::DoorRow{"https://x/t/y", std::nullopt, at, std::nullopt, std::nullopt}; }

std::vector<ElsewhereSession> listed(std::vector<space::SessionRow> rows, const std::map<std::string, space::DoorRow>& doors,
                                     const space::Space& record = {}) {
    // The name lookup knows only "laptop"; other devices must come back without a name.
    return elsewhere_at(std::move(rows), doors, record, k_me, k_here, k_now, [](std::string_view device) {
        return device == "laptop" ? std::optional<std::string>("Laptop") : std::nullopt;
    });
}

std::vector<std::string> ids(const std::vector<ElsewhereSession>& list) {
    std::vector<std::string> out;
    // Pairing the id with the device shows which row won when two rows share an id.
    for (const auto& entry : list) out.push_back(entry.id + "@" + entry.device);
    return out;
}

TEST(Elsewhere, NewestFirstOnceEachAndNeverWhatRunsHere) {
    space::Space record;
    record.sessions.push_back(space::Session{});
    // A session in the space's own record runs here, so the row with this id is dropped even
    // though it names the laptop.
    record.sessions.back().id = "running";
    const auto list = listed(
        {
            row("twice", k_me, "laptop", 100, 0),
            row("twice", k_me, "phone", 200, 0),   // the newer of one session
            row("late", k_me, "laptop", 0, 300),   // no since: its row's time
            row("mine", k_me, k_here, 900, 0),     // this device's row: never
            row("running", k_me, "laptop", 950, 0),
            row("folder", k_ann, "annpc", 800, 0, "docs/site"),  // another person's folder
            row("frame", k_ann, "annpc", 50, 0),
            row("tie", k_me, "laptop", 50, 0),     // equal times keep their order
        },
        {}, record);
    // The sort times are 300 for late (its written time), 200 for twice on the phone, and 50 for
    // both frame and tie, which stay in input order. The rows at 950, 900 and 800 would lead the
    // list if they were not left out.
    EXPECT_EQ(ids(list), (std::vector<std::string>{"late@laptop", "twice@phone", "frame@annpc", "tie@laptop"}));
    EXPECT_FALSE(list[2].mine);
    EXPECT_FALSE(list[2].device_name);
    EXPECT_EQ(list[0].device_name, "Laptop");
    EXPECT_FALSE(list[1].device_name);  // the keeper knows no name for it
}

TEST(Elsewhere, NamesPathsAndTheJsonOfAnEntry) {
    // The descending since values fix the order, so each index below matches its row here.
    const auto list = listed({row("a", k_me, "laptop", 4, 0, "docs/site"), row("b", k_me, "laptop", 3, 0, "site"),
                              row("c", k_me, "laptop", 2, 0, "docs/x", "Named"), row("d", k_me, "laptop", 1, 0)},
                             {});
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].name, "site");
    EXPECT_EQ(list[1].name, "site");  // no "/": the whole path
    EXPECT_EQ(list[2].name, "Named");
    EXPECT_EQ(list[3].name, "");      // a frame session keeps its empty name
    EXPECT_FALSE(list[3].runtime);    // no path, no runtime
    // No door row was given, so the entry carries no "on" key at all.
    EXPECT_EQ(list[0].to_json().dump(),
              R"({"id":"a","frame":"notes","name":"site","device":"laptop","by":"did:dht:me","mine":true,)"
              R"("device_name":"Laptop","path":"docs/site","runtime":"frame"})");
}

TEST(Elsewhere, OnFollowsTheDoorRow) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::optional<std::uint64_t> at;
        std::optional<bool> on;
    };
    // The limit of 4200 seconds is inclusive, and a time ahead of now counts as on. Added without
    // saturation, max + 4200 would wrap to 4199 and look long past.
    const Case cases[] = {
        {k_now - 4200, true}, {k_now - 4201, false}, {k_now, true}, {std::nullopt, std::nullopt},
        {max, true},          // saturates instead of wrapping round
        {max - 100, true},
    };
    for (const auto& c : cases) {
        std::map<std::string, space::DoorRow> doors;
        if (c.at) doors[k_me + "#laptop"] = door_at(*c.at);
        // Another device of the same person was just heard from; that must not count for the
        // laptop, which the case without a time shows.
        doors[k_me + "#other"] = door_at(k_now);
        const auto list = listed({row("s", k_me, "laptop", 1, 0)}, doors);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].on, c.on) << (c.at ? std::to_string(*c.at) : "none");
        // An unknown state is left out of the JSON, while false is still written.
        EXPECT_EQ(list[0].to_json().contains("on"), c.on.has_value());
    }
}

}  // namespace
}  // namespace tarnwick::daemon::elsewhere_test
