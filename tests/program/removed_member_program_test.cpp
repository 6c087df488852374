// A member removed while one of the owner's computers is off, three real
// programs: the person P's first computer A, where the space is made; A2,
// paired to A as P's own second computer, which keeps and serves it; and B,
// another person's program, joined by invitation as a collaborator. Once B
// is removed on A, what B writes stays on B's copy: neither A nor A2 may
// take it in, also when B reaches A2 before A2 has heard of the removal.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "eventually.hpp"
#include "folder_snapshot.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing::removed_member_program_test {
namespace {

namespace fs = std::filesystem;
using Said = std::pair<std::string, int>;
using Rows = std::map<std::string, std::string>;  // row id -> cells, compact

// Three ticks of the sync loop, the longest a copy waits for a change,
// and the patience of a busy machine beside them.
constexpr auto k_ticks = std::chrono::seconds(90) + k_patience;

constexpr const char* k_table = "notes";

// A text as JSON; an empty object when it is none.
json parsed(const std::string& text) {
    json out = json::parse(text, nullptr, false);
    return out.is_discarded() ? json::object() : out;
}

class RemovedMember : public TwoDaemons {
protected:
    void SetUp() override {
        TwoDaemons::SetUp();
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
        a2.name = "A2";
        a2.data = temp() / "a2";
        // Pairing asks no reflector off this machine. A2 runs in test mode
        // from its first start, as A and B do once joined: the ways between
        // programs of one machine are plain HTTP, which only test mode calls.
        for (Side* side : {&a, &b, &a2}) side->more["TARNWICK1_PAIR_REFLECTOR"] = "";
        a2.more["TARNWICK1_TEST_MODE"] = "1";
    }
    void TearDown() override {
        if (a2.running) stop(a2);
        TwoDaemons::TearDown();
    }

    std::string logs() const {
        std::string out;
        for (const Side* side : {&a, &a2, &b})
            if (side->running) out += "\n--- " + side->name + " ---\n" + side->running->err();
        return out;
    }

    // A2 paired from A's owner API as P's own computer, as "Add a computer"
    // does: the link A offers, A2 started with it, the claim A shows said
    // yes to; then A2 runs as a plain `tarnwick` and keeps its copy of the
    // space. A2's device address after.
    void pair_second() {
        const auto [offered, offered_status] = owner_post(a, "remote-pair", "");
        ASSERT_EQ(offered_status, 200) << offered;
        const std::string link = parsed(offered).value("url", "");
        ASSERT_FALSE(link.empty()) << offered;
        const std::string mark = start_pairing(a2, link, env(a2));
        ASSERT_FALSE(mark.empty()) << a2.running->out() << a2.running->err();
        json shown;
        ASSERT_TRUE(eventually(
            [&] {
                shown = parsed(owner_ask(a, "GET", "claim").first);
                return shown.contains("did");
            },
            k_patience, std::chrono::milliseconds(50)))
            << shown.dump() << logs();
        ASSERT_EQ(shown.value("mark", ""), mark) << shown.dump();
        const std::string did = shown.value("did", "");
        a2_device = did.substr(did.rfind(':') + 1);
        ASSERT_EQ(owner_post(a, "claim", R"({"accept":true,"mine":true})").second, 200);
        ASSERT_TRUE(a2.running->wait_out("  accepted : as yours. This computer is you now.\n"))
            << a2.running->out() << a2.running->err();
        ASSERT_TRUE(a2.running->wait_out("\n  lookups  : ")) << a2.running->out() << a2.running->err();
        ASSERT_TRUE(a2.running->wait_err("daemon: this computer is " + a.person)) << a2.running->err();
        a2.words.clear();
        ASSERT_TRUE(eventually([&] { return !copy_on(a2).empty(); }, k_ticks)) << "A2 keeps no copy" << logs();
    }

    // The side's folder of the space.
    fs::path folder(const Side& side) const {
        if (&side == &a) return owned_folder();
        if (&side == &b) return copy;
        return copy_on(side);
    }
    Said put_row(Side& side, const std::string& id, const std::string& text) {
        return owner_ask(side, "PUT", "spaces/" + address + "/table/" + k_table,
                         json{{"id", id}, {"cells", {{"text", text}}}}.dump());
    }
    // The table's rows as the side's owner API reads them; none while it
    // does not answer.
    Rows rows(Side& side) {
        const auto [said, status] = owner_ask(side, "GET", "spaces/" + address + "/table/" + k_table);
        Rows out;
        if (status != 200) return out;
        for (const auto& row : parsed(said).value("rows", json::array()))
            if (row.is_object() && row.contains("id")) out[row.value("id", "")] = row.value("cells", json()).dump();
        return out;
    }
    // The dids the side lists among the space's people.
    std::set<std::string> members(Side& side) {
        const auto [said, status] = owner_ask(side, "GET", "spaces/" + address + "/members");
        std::set<std::string> out;
        if (status != 200) return out;
        const json listed = parsed(said);
        for (const auto& one : listed.is_object() ? listed.value("members", json::array()) : listed)
            if (one.is_object()) out.insert(one.value("did", ""));
        return out;
    }
    // Whether the side's copy of the space has a door row of A2: the way
    // to A2 that B takes once A no longer lets it in.
    bool knows_a2_door(const Side& side) const {
        const std::string key = "\"key\":\"door/" + a.person + "#" + a2_device + "\"";
        return slurp(folder(side) / "_meta" / "space.jsonl").find(key) != std::string::npos;
    }
    // Runs the side again in test mode; its banner ends once its spaces and
    // copies are open. Its owner API is signed in afresh.
    void again(Side& side) {
        owner_tokens.clear();
        ASSERT_NO_FATAL_FAILURE(start_testing(side));
    }
    // Whether the side's door answered an exchange whose outcome is
    // `said`: it took part (the exchange went through), or its way's part
    // of the failures is a refusal rather than no way in.
    static bool answered_by(const Said& said, Side& side) {
        if (said.second == 200) return true;
        const auto at = said.first.find(web_base(*side.running) + "/t/");
        if (at == std::string::npos) return false;
        const std::string part = said.first.substr(at, said.first.find("; ", at) - at);
        return part.find("refused") != std::string::npos;
    }
    Said sync_now(Side& side) { return owner_post(side, "joined/" + address + "/sync", ""); }

    Side a2;
    std::string a2_device;  // A2's device address
};

// B's change made after its removal, while A2 was off, reaches neither of
// P's computers: not when B exchanges with A2, back before A2 heard of the
// removal, nor from A2 on to A once it has. A is kept off while A2 comes
// back and B asks its doors, so that B reaches A2 before A2 hears of the
// removal on every run, whatever the machine's speed.
TEST_F(RemovedMember, LaterChangesStayOnTheirCopy) {
    const json taken = join_by_invitation(roles::Role::collaborator);
    ASSERT_FALSE(HasFailure()) << logs();
    ASSERT_EQ(taken.value("role", ""), "collaborator") << taken;
    ASSERT_NO_FATAL_FAILURE(pair_second());
    for (const Side* side : {&a, &a2, &b}) ASSERT_FALSE(folder(*side).empty()) << side->name;
    const std::set<std::string> everyone = {a.person, b.person};
    ASSERT_EQ(members(a), everyone);

    // A file and a row from each, on all three.
    Rows before;
    std::set<std::string> files_before;
    for (Side* side : {&a, &a2, &b}) {
        const std::string name = "from-" + side->name + ".txt";
        write(folder(*side) / name, "written on " + side->name);
        files_before.insert(name);
        const std::string id = "from-" + side->name;
        ASSERT_EQ(put_row(*side, id, "a row of " + side->name), Said("", 204)) << side->name << logs();
        before[id] = json{{"text", "a row of " + side->name}}.dump();
    }
    for (Side* side : {&a, &a2, &b}) {
        ASSERT_TRUE(eventually(
            [&] {
                const Snapshot there = snapshot(folder(*side));
                for (const auto& name : files_before)
                    if (!there.contains(name)) return false;
                return rows(*side) == before && members(*side) == everyone;
            },
            k_ticks))
            << side->name << " has " << json(snapshot(folder(*side))).dump() << " " << json(rows(*side)).dump()
            << logs();
    }
    ASSERT_TRUE(eventually([&] { return knows_a2_door(b); }, k_ticks)) << "B never heard of A2's door" << logs();

    // A2 off; B removed on A.
    stop(a2);
    const auto [removed, removed_status] =
        owner_post(a, "spaces/" + address + "/members", json{{"did", b.person}, {"member", false}}.dump());
    ASSERT_EQ(removed_status, 200) << removed << logs();
    ASSERT_EQ(members(a), std::set<std::string>{a.person});

    // B, not told, writes a file and a row. A copy logs its files as an
    // exchange reaches a door, so the file stands on B's disk only yet.
    const std::string late = "from-B-later.txt";
    write(copy / late, "written on B once removed");
    ASSERT_EQ(put_row(b, "later", "a row of B once removed"), Said("", 204)) << logs();

    // A off while A2 comes back and B asks its doors: A refuses B, so B's
    // exchange goes on to A2 (or A2 refuses it too).
    stop(a);
    ASSERT_NO_FATAL_FAILURE(again(a2));
    Said at_a2;
    ASSERT_TRUE(eventually([&] { return answered_by(at_a2 = sync_now(b), a2); }, k_ticks, std::chrono::seconds(1)))
        << at_a2.first << logs();
    std::cout << "[removed member] B's exchange while A2 had not heard of the removal: " << at_a2.second << " "
              << at_a2.first << "\n";

    // A back: A2 hears of the removal from it. From then on A2's exchanges
    // with A go through and B's are refused at both doors.
    ASSERT_NO_FATAL_FAILURE(again(a));
    ASSERT_TRUE(eventually([&] { return members(a2) == std::set<std::string>{a.person}; }, k_ticks))
        << "A2 lists " << json(members(a2)).dump() << logs();
    for (int i = 0; i < 2; ++i) {
        const auto [level, level_status] = sync_now(a2);
        EXPECT_EQ(level_status, 200) << level << logs();
        const auto [refused, refused_status] = sync_now(b);
        EXPECT_EQ(refused_status, 400) << refused;
    }
    EXPECT_TRUE(eventually([&] { return rows(a) == rows(a2); }, k_ticks))
        << "A: " << json(rows(a)).dump() << "\nA2: " << json(rows(a2)).dump() << logs();

    // B's later row stands on B alone, beside the earlier ones; A and A2
    // hold the same rows, every earlier one among them.
    const Rows on_a = rows(a);
    const Rows on_a2 = rows(a2);
    EXPECT_FALSE(on_a.contains("later")) << json(on_a).dump();
    EXPECT_FALSE(on_a2.contains("later")) << json(on_a2).dump();
    EXPECT_EQ(on_a, on_a2);
    Rows b_kept = before;
    b_kept["later"] = json{{"text", "a row of B once removed"}}.dump();
    EXPECT_EQ(rows(b), b_kept);
    for (const auto& [id, cells] : before) {
        const auto row = on_a.find(id);
        EXPECT_TRUE(row != on_a.end() && row->second == cells) << id << ": " << json(on_a).dump();
    }

    // B's later file likewise; on P's computers it may stand as a conflict
    // copy beside the earlier files, never at its own path.
    for (const Side* side : {&a, &a2}) {
        const Snapshot there = snapshot(folder(*side));
        EXPECT_FALSE(there.contains(late)) << side->name << ": " << json(there).dump();
        for (const auto& name : files_before) EXPECT_TRUE(there.contains(name)) << side->name << ": " << name;
        for (const auto& [path, hash] : there)
            EXPECT_TRUE(path == late || files_before.contains(path) || path.find("(conflict") != std::string::npos)
                << side->name << ": " << path;
    }
    const Snapshot on_b = snapshot(copy);
    EXPECT_EQ(on_b.size(), files_before.size() + 1) << json(on_b).dump();
    for (const auto& name : files_before) EXPECT_TRUE(on_b.contains(name)) << "B: " << name;
    EXPECT_EQ(on_b.count(late) ? on_b.at(late) : "", hash_of("written on B once removed"));

    stop(b);
    stop(a2);
    stop(a);
}

}  // namespace
}  // namespace tarnwick::testing::removed_member_program_test
