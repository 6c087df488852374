#pragma once
// What a session's seat leaves in the owner's profile, read from the row
// logs on disk: the seat in the space's record, announced in the person's
// seat row, and its key sealed in the person's home so that only the
// session's device opens it. For the tests of a real `tarnwick`; main
// thread; every call reads the disk, and wait_for_ops blocks.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "model/row_values.hpp"
#include "model/space.hpp"
#include "running.hpp"
#include "store/store.hpp"
#include "substrate/keys.hpp"
#include "substrate/seal.hpp"
#include "temp_folder.hpp"
#include "util/encoding.hpp"

namespace tarnwick::testing {

// Waits until the log, read as text while a program writes it, holds at
// least `count` ops of the key.
inline bool wait_for_ops(const std::filesystem::path& log, const std::string& key, std::size_t count) {
    const std::string quoted = "\"" + key + "\"";
    const auto until = std::chrono::steady_clock::now() + k_patience;
    while (std::chrono::steady_clock::now() < until) {
        const std::string text = slurp(log);
        std::size_t seen = 0;
        for (auto at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + 1)) ++seen;
        if (seen >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The value of a row as the space's log on disk holds it, the program
// stopped.
inline std::optional<std::string> stored(const std::filesystem::path& folder, const std::string& key) {
    auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "reader");
    EXPECT_TRUE(rows);
    if (!rows) return std::nullopt;
    auto found = rows->get(key);
    if (!found || !found->value) return std::nullopt;
    return std::string(*found->value);
}

// The seat `id` of `person`'s session on `device`, the owner's program
// stopped: kept in the record of the space in `served`, announced in the
// person's seat row there (its text goes to `seat_row`), and its key in
// the row `key_row` of the home in `home`, sealed so that `device` opens
// it with that row key and neither `other` nor another row key does.
inline void expect_seat_key(const std::filesystem::path& served, const std::filesystem::path& home,
                            const std::string& id, const std::string& key_row, const std::string& person,
                            const hail::SigningKey& device, const hail::SigningKey& other,
                            std::optional<std::string>& seat_row) {
    const auto record = space::Space::load(served);
    ASSERT_TRUE(record);
    const auto seat = record->seat(id);
    ASSERT_TRUE(seat);
    seat_row = stored(served, "seat/" + id);
    ASSERT_TRUE(seat_row);
    const auto announced = space::SeatRow::parse(*seat_row);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->address, *seat);
    EXPECT_EQ(announced->by, person);
    EXPECT_FALSE(announced->multi);

    const auto value = stored(home, key_row);
    ASSERT_TRUE(value);
    const auto sealed = base64url_decode(*value);
    ASSERT_TRUE(sealed);
    const auto opened = hail::delegation::open_with(device, *sealed, as_bytes(key_row));
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->size(), 32u);
    EXPECT_EQ(hail::SigningKey(std::span<const std::uint8_t, 32>(opened->data(), 32)).address(), *seat);
    EXPECT_FALSE(hail::delegation::open_with(other, *sealed, as_bytes(key_row)));
    EXPECT_FALSE(hail::delegation::open_with(device, *sealed, as_bytes(key_row + "x")));
}

}  // namespace tarnwick::testing
