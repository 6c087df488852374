// A copy kept here in full under too small a storage share: two real
// programs, A's space and B's copy of it taken by invitation, B's data root
// on a tmpfs of 64 MiB of its own (in a mount namespace of the test's
// thread), so that B's share of its volume is a few MiB. A file over what
// the share leaves waits for room, and B's storage view and waiting list
// both say so; a larger share brings it in, and both forget it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>

#include "eventually.hpp"
#include "folder_snapshot.hpp"
#include "small_volume.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing::storage_room_program_test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t k_volume = 64ull << 20;
constexpr std::size_t k_film = 8u << 20;
// Three ticks of the sync loop, the longest a copy waits for a change, and
// the patience of a busy machine beside them.
constexpr auto k_ticks = std::chrono::seconds(90) + k_patience;

class StorageRoom : public TwoDaemons {
protected:
    void SetUp() override {
        TwoDaemons::SetUp();
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
        for (Side* side : {&a, &b}) side->more["TARNWICK1_PAIR_REFLECTOR"] = "";
        volume = std::make_unique<SmallVolume>(b.data, k_volume);
        if (!volume->missing().empty()) GTEST_SKIP() << volume->missing();
    }
    void TearDown() override {
        // Stopped while their volume is still there, which goes before the
        // temporary folder does.
        for (Side* side : {&b, &a})
            if (side->running) stop(*side);
        volume.reset();
        TwoDaemons::TearDown();
    }
    static json parsed(const std::string& text) {
        json out = json::parse(text, nullptr, false);
        return out.is_discarded() ? json() : out;
    }
    json storage(Side& side) {
        const auto [said, status] = owner_ask(side, "GET", "storage");
        return status == 200 ? parsed(said) : json();
    }
    // The waiting list's items of kind "storage".
    json room_items(Side& side) {
        const auto [said, status] = owner_ask(side, "GET", "waiting");
        json out = json::array();
        const json list = status == 200 ? parsed(said) : json();
        if (list.is_object() && list.contains("items"))
            for (const json& item : list["items"])
                if (item.is_object() && item.value("kind", "") == "storage") out.push_back(item);
        return out;
    }
    void sync_now(Side& side) { (void)owner_post(side, "joined/" + address + "/sync", ""); }

    std::unique_ptr<SmallVolume> volume;
};

TEST_F(StorageRoom, HeldUntilTheShareGrows) {
    const json taken = join_by_invitation(roles::Role::collaborator);
    ASSERT_FALSE(HasFailure()) << logs();
    const json first = storage(b);
    ASSERT_TRUE(first.is_object()) << logs();
    ASSERT_EQ(first["disk"], k_volume) << first.dump();
    ASSERT_EQ(first["limit"], 4 * (k_volume / 100)) << first.dump();
    ASSERT_LT(first["used"].get<std::uint64_t>() + 1024, first["limit"].get<std::uint64_t>())
        << "B's own files leave room for a small one: " << first.dump();
    EXPECT_EQ(first["unsynced"], json::array());
    EXPECT_EQ(room_items(b), json::array());

    // On A: a file over B's share, and a small one that fits.
    std::string film(k_film, '\0');
    std::mt19937_64 bits(7);
    for (char& byte : film) byte = static_cast<char>(bits());
    write(owned_folder() / "film.bin", film);
    write(owned_folder() / "note.txt", "a short note");

    json held;
    ASSERT_TRUE(eventually(
        [&] {
            sync_now(b);
            held = storage(b);
            return held.is_object() && !held["unsynced"].empty() && slurp(copy / "note.txt") == "a short note";
        },
        k_ticks, std::chrono::seconds(1)))
        << held.dump() << logs();
    EXPECT_EQ(held["unsynced"], json::parse(R"([{"address":")" + address + R"(","bytes":)" + std::to_string(k_film) +
                                            R"(,"files":1,"paths":["film.bin"],"space":"Shared"}])"))
        << held.dump();
    EXPECT_FALSE(fs::exists(copy / "film.bin"));
    json waiting = room_items(b);
    ASSERT_EQ(waiting.size(), 1u) << waiting.dump();
    EXPECT_TRUE(waiting[0]["when"].is_number_unsigned()) << waiting.dump();
    waiting[0].erase("when");
    EXPECT_EQ(waiting[0], json::parse(R"({"bytes":)" + std::to_string(k_film) + R"(,"files":1,"kind":"storage"})"));

    // A share that holds it: the next exchange brings the file in.
    const auto [grown, grown_status] = owner_ask(b, "PUT", "storage", R"({"pct":90})");
    ASSERT_EQ(grown_status, 200) << grown;
    EXPECT_EQ(parsed(grown)["limit"], 90 * (k_volume / 100)) << grown;
    json after;
    ASSERT_TRUE(eventually(
        [&] {
            sync_now(b);
            after = storage(b);
            return after.is_object() && after["unsynced"].empty() && slurp(copy / "film.bin") == film;
        },
        k_ticks, std::chrono::seconds(1)))
        << after.dump() << logs();
    EXPECT_EQ(room_items(b), json::array());
}

}  // namespace
}  // namespace tarnwick::testing::storage_room_program_test
