/*
 * Checks the sealed vault file from both sides: what seal_vault writes is taken apart by the
 * layout helpers, and files built by those helpers are given to read_vault, so a mistake made
 * alike in writing and reading would still show. Other tests go through both functions, or damage
 * a good file and compare the error text. The tests share no state, and a key is 32 bytes of one
 * number.
 */
#include <gtest/gtest.h>

#include "layout.hpp"
#include "vault/vault_file.hpp"

namespace tarnwick::vault::vault_file_test {
namespace {

using test::layout_body;
using test::layout_file;
using test::layout_row_bytes;
using test::layout_rows;
using test::RowList;

VaultKey key_of(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(fill);
    return VaultKey(bytes);
}

// A repeated name keeps only its last value here, so a file with duplicate rows has to be built
// with layout_row_bytes instead.
Rows rows_of(const RowList& list) {
    Rows rows;
    for (const auto& [name, value] : list) rows.insert_or_assign(name, SecretBytes(as_bytes(value)));
    return rows;
}

std::string value_of(const Rows& rows, const std::string& name) { return std::string(as_text(rows.at(name).view())); }

TEST(VaultFile, WrittenRowsFollowTheLayoutInByteOrder) {
    const VaultKey key = key_of(7);
    // Upper case sorts before lower case and multi-byte UTF-8 after both.
    const Rows rows = rows_of({{"seed", "s"}, {"a", ""}, {"B", std::string("\0\xff", 2)}, {"\xc3\xa9", "e"}});
    const Bytes file = *seal_vault(rows, key);
    // Beside its name and value a row costs 8 bytes: the row with the empty value takes 9, and the
    // four rows add 13 + 9 + 11 + 11 = 44.
    ASSERT_EQ(file.size(), k_empty_file_size + (8 + 4 + 1) + (8 + 1) + (8 + 1 + 2) + (8 + 2 + 1));
    const auto body = layout_body(file, key.view());
    ASSERT_TRUE(body);
    const RowList expected = {{"B", std::string("\0\xff", 2)}, {"a", ""}, {"seed", "s"}, {"\xc3\xa9", "e"}};
    EXPECT_EQ(layout_rows(*body), expected);
}

TEST(VaultFile, EmptyVaultIsSeventyEightBytes) {
    const VaultKey key = key_of(1);
    const Bytes file = *seal_vault({}, key);
    EXPECT_EQ(file.size(), 78u);
    EXPECT_TRUE(read_vault(file, key)->empty());
}

TEST(VaultFile, TwoWritesOfTheSameRowsDifferAndBothOpen) {
    const VaultKey key = key_of(2);
    const Rows rows = rows_of({{"x", "1"}});
    const Bytes one = *seal_vault(rows, key);
    const Bytes two = *seal_vault(rows, key);
    EXPECT_NE(one, two);
    EXPECT_EQ(value_of(*read_vault(one, key), "x"), "1");
    EXPECT_EQ(value_of(*read_vault(two, key), "x"), "1");
}

TEST(VaultFile, ReadsWhatTheLayoutDescribesAndKeepsTheLaterOfTwoNames) {
    const VaultKey key = key_of(3);
    // Three rows go in and two come out, since the second k replaces the first.
    const Bytes file = layout_file(layout_row_bytes({{"k", "first"}, {"k", "second"}, {"z", "z"}}), key.view());
    const auto rows = read_vault(file, key);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(rows->size(), 2u);
    EXPECT_EQ(value_of(*rows, "k"), "second");
}

TEST(VaultFile, RefusalsNameWhatIsWrong) {
    const VaultKey key = key_of(4);
    const Bytes good = *seal_vault(rows_of({{"name", "value"}}), key);
    Bytes last_changed = good;
    last_changed.back() ^= 1;
    Bytes bad_magic = good;
    bad_magic[0] = 'T';
    const Bytes rows = layout_row_bytes({{"name", "value"}});
    // The row starts with a 4-byte name length and the 4 bytes of the name. Two bytes end within
    // that length, six end halfway through the name, and dropping the last byte cuts the value
    // short.
    const Bytes in_length(rows.begin(), rows.begin() + 2);
    const Bytes in_name(rows.begin(), rows.begin() + 6);
    const Bytes in_value(rows.begin(), rows.end() - 1);
    Bytes value_too_long = rows;
    // Offset 8 (4 + 4) is the first byte of the value's length; the changed length reaches far
    // past the 5 bytes that follow.
    value_too_long[8] = 200;
    struct Case {
        const char* what;
        Bytes file;
        VaultKey key;
        std::string error;
    };
    // The 49 and 50 byte cases fix the boundary: below 50 the file is refused by its form, from 50
    // on the seal is tried.
    const Case cases[] = {
        {"49 bytes", Bytes(good.begin(), good.begin() + 49), key, "not a sealed vault"},
        {"another magic line", bad_magic, key, "not a sealed vault"},
        {"exactly 50 bytes", Bytes(good.begin(), good.begin() + 50), key, "the seal did not open"},
        {"last byte changed", last_changed, key, "the seal did not open"},
        {"another key", good, key_of(5), "the seal did not open"},
        {"body ends inside a length", layout_file(in_length, key.view()), key, "truncated"},
        {"body ends inside a name", layout_file(in_name, key.view()), key, "truncated"},
        {"body ends inside a value", layout_file(in_value, key.view()), key, "truncated"},
        {"value length past the end", layout_file(value_too_long, key.view()), key, "truncated"},
    };
    for (const auto& c : cases) {
        const auto read = read_vault(c.file, c.key);
        ASSERT_FALSE(read) << c.what;
        EXPECT_EQ(read.error().message, c.error) << c.what;
    }
    const auto not_utf8 = read_vault(layout_file(layout_row_bytes({{"\xff", "v"}}), key.view()), key);
    ASSERT_FALSE(not_utf8);
    EXPECT_NE(not_utf8.error().message.find("UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::vault::vault_file_test
