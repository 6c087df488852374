// The boot file: replaced whole with its mode, its device key, and the
// check a delegation passes before it is kept.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "substrate/delegation.hpp"
#include "substrate/keys.hpp"
#include "temp_folder.hpp"
#include "util/encoding.hpp"
#include "vault/boot_file.hpp"

namespace tarnwick::boot::boot_file_test {
namespace {

namespace fs = std::filesystem;

// A fixed time in seconds, handed to signing and checking alike, so that ages and expiry do not
// depend on the machine's clock.
constexpr std::uint64_t k_now = 1'800'000'000;

class BootSave : public testing::TempFolderTest {
protected:
    // The boot file lies beside this folder, not in it: SavedWholeAndPrivate walks the parent and
    // expects to find nothing but boot_path(folder()).
    fs::path folder() const { return temp() / "accounts" / "work"; }

    // A failed signing is recorded with EXPECT, as ASSERT cannot be used in a function that
    // returns a value; the empty string then lets the caller run on.
    std::string delegation(const hail::SigningKey& from, const std::string& steward, std::uint64_t now = k_now) {
        auto made = hail::person::delegate_device(from, steward, now);
        EXPECT_TRUE(made);
        return made ? made->to_base64url() : std::string();
    }

    Boot boot() {
        Boot b;
        b.person = person.address();
        // The key is held as hex text, two digits a byte, so 32 bytes become 64 characters;
        // signing_key() turns them back into a key.
        const std::string hex = hex_encode(device.secret().view());
        b.device_key = SecretBytes(as_bytes(hex));
        b.delegation = delegation(person, device.address(), k_now);
        b.home = "home-address";
        b.home_link = "home-link";
        return b;
    }

    // The fixture is built anew for each test, and so are these keys. The person signs, the device
    // is the steward signed for, and the stranger stands in for either one in the refused cases.
    hail::SigningKey person = hail::SigningKey::generate();
    hail::SigningKey device = hail::SigningKey::generate();
    hail::SigningKey stranger = hail::SigningKey::generate();
};

TEST_F(BootSave, SavedWholeAndPrivate) {
    const Boot b = boot();
    ASSERT_TRUE(b.save(folder()));
    struct stat st {};
    ASSERT_EQ(::stat(boot_path(folder()).c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = slurp(boot_path(folder()));
    // Pins the order of the first fields and the spacing of the JSON, not just its content.
    EXPECT_TRUE(text.starts_with("{\"v\":1,\"person\":\"" + b.person + "\",\"device_key\":\"")) << text;
    auto loaded = Boot::load(folder());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->delegation, b.delegation);
    auto key = loaded->signing_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->address(), device.address());
    // Nothing is left beside it from the write.
    for (const auto& entry : fs::directory_iterator(folder().parent_path()))
        EXPECT_EQ(entry.path(), boot_path(folder())) << entry.path();
}

TEST_F(BootSave, DeviceKeyMustBe32Bytes) {
    Boot b = boot();
    // Valid hex, but only two bytes long, so it is the length that is refused.
    b.device_key = SecretBytes(as_bytes(std::string_view("abcd")));
    auto key = b.signing_key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, "the boot file's device key is not 32 bytes");
}

TEST_F(BootSave, DelegationCheck) {
    const std::string steward = device.address();
    const std::string who = person.address();
    std::string tampered = delegation(person, steward);
    // Changes one character to another letter of the base64url alphabet, keeping the length, so
    // the text still looks well formed and its content has to give it away.
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
    struct Case {
        const char* what;
        std::string text;
        bool kept;
    } cases[] = {
        {"good", delegation(person, steward), true},
        {"another device", delegation(person, stranger.address()), false},
        {"another person", delegation(stranger, steward), false},
        {"expired", delegation(person, steward, k_now - 40 * 86'400), false},
        {"tampered", tampered, false},
        {"not a delegation", "bm90IGEgZGVsZWdhdGlvbg", false},
    };
    for (const auto& c : cases) EXPECT_EQ(check_delegation(c.text, steward, who, k_now).has_value(), c.kept) << c.what;
}

TEST_F(BootSave, KeepsOnlyARenewalThatPasses) {
    const Boot b = boot();
    ASSERT_TRUE(b.save(folder()));
    // Reads the file again at each call, so the comparisons see what is stored. It needs the save
    // above to have succeeded.
    const auto kept = [this] { return Boot::load(folder())->delegation; };
    // Another person's delegation, however fresh, is not kept.
    ASSERT_FALSE(keep_delegation(folder(), delegation(stranger, device.address(), k_now + 5 * 86'400), k_now + 5 * 86'400));
    // At five days newer it was not refused for its age: the signer alone is wrong.
    EXPECT_EQ(kept(), b.delegation);
    // Less than a day later than the kept one: nothing changes.
    ASSERT_TRUE(keep_delegation(folder(), delegation(person, device.address(), k_now + 3600), k_now + 3600));
    // The call succeeded without storing anything, so success does not mean that the file was
    // changed.
    EXPECT_EQ(kept(), b.delegation);
    // Two days is past the one-day step, so this one replaces the kept delegation.
    const std::string renewed = delegation(person, device.address(), k_now + 2 * 86'400);
    ASSERT_TRUE(keep_delegation(folder(), renewed, k_now + 2 * 86'400));
    EXPECT_EQ(kept(), renewed);
}

}  // namespace
}  // namespace tarnwick::boot::boot_file_test
