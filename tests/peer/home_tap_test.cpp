// The tap over the peer transport: a scripted home door that signs the
// device in and hands it the account's key with a new delegation, kept in
// the boot file only when it passes the check; the home link read into its
// address and keys; and the home's doors found from its record on a relay.

#include "daemon/tap.hpp"
#include "peer_test_util.hpp"
#include "substrate/delegation.hpp"
#include "substrate/frame_record.hpp"
#include "substrate/seal.hpp"
#include "substrate/test_relay.hpp"
#include "temp_folder.hpp"
#include "util/json.hpp"
#include "vault/boot_file.hpp"

namespace tarnwick::peer::home_tap_test {
namespace {

using namespace test;

// Unix seconds of the wall clock, used for the delegation times and the record's published_at.
std::uint64_t now_secs() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Each test sets `handed`, the door's reply to KEY.DATA, then calls fetch() and compares its
// result and the boot file on disk with the values kept here.
class HomeTap : public PeerTest {
protected:
    void SetUp() override {
        PeerTest::SetUp();
        boot.person = person.address();
        // The device secret is kept as hex text, not as raw bytes.
        boot.device_key = SecretBytes(as_bytes(hex_encode(device.secret().view())));
        boot.delegation = delegation_for(device.address()).to_base64url();
        boot.home = home.address();
        boot.home_link = "#" + home.address() + ":" + link_key.to_fragment();
        // fetch() passes on just the folder, so the boot file has to be on disk before a test
        // starts.
        ASSERT_TRUE(boot.save(folder));
        door.script([this](const std::string&, const std::string& request) -> ScriptedDoor::Answer {
            std::lock_guard lock(mutex);
            lines.push_back(request.substr(0, request.find('\n')));
            // This test must come before the one for "HELLO ", which the same line would also
            // match; it would then be answered with a token.
            if (request.starts_with("HELLO o:")) return {reply(200, "{}")};
            if (request.starts_with("HELLO ")) return {reply(200, R"({"token":"tk"})")};
            // `handed` is read when the request comes, so a test can fill it after SetUp. The
            // newline in the prefix makes the token match whole: "s:tk2" would get the 404.
            if (request.starts_with("KEY.DATA s:tk\n")) return {reply(200, handed)};
            return {reply(404, "no")};
        });
    }
    // A delegation signed by the person for the device address `steward`. Its times run from a
    // minute before now to 30 days after, 2,592,000 seconds, so a check made straight away falls
    // inside them.
    hail::SignedDelegation delegation_for(const std::string& steward) const {
        hail::Delegation d{person.address(), steward, "device", now_secs() - 60, now_secs() + 30 * 86'400};
        return *d.sign(person);
    }
    // The door's accepting answer: a key of 32 bytes of 9, sealed to this device whatever the
    // delegation says. A test can so vary the delegation alone.
    std::string accepted(const json& delegation) const {
        std::array<std::uint8_t, 32> key{};
        key.fill(9);
        auto sealed = hail::delegation::seal_to(device.address(), key, as_bytes("tarnwick/datakey/v1"));
        return json{{"state", "accepted"}, {"key", base64url_encode(*sealed)}, {"delegation", delegation}}.dump();
    }
    // Runs the tap on the saved boot file with a fixed list of one way, the scripted door on
    // loopback, so the home's doors need no lookup on a relay.
    Result<SecretArray<32>> fetch() {
        const std::string way = door.way("127.0.0.1", home.address());
        return boot::fetch_key_over(
            folder, [way](const boot::Boot& b) { return boot::peer_ways(b, [way] { return std::vector<std::string>{way}; }); },
            boot::Wait::quiet());
    }

    tarnwick::testing::TempFolder temp;
    const std::filesystem::path folder = temp.path() / "accounts" / "work";
    hail::SigningKey person = hail::SigningKey::generate();
    hail::SigningKey device = hail::SigningKey::generate();
    hail::SigningKey home = hail::SigningKey::generate();
    hail::CapabilityKey link_key = hail::CapabilityKey::generate();
    boot::Boot boot;
    // Stands after `home` because members are initialised in order of declaration and the door
    // serves the home's address.
    ScriptedDoor door{io(), "127.0.0.1", {home.address()}};
    std::mutex mutex;
    std::vector<std::string> lines;
    std::string handed;
};

TEST_F(HomeTap, AKeyHandedWithADelegationThatPasses) {
    const auto renewed = delegation_for(device.address());
    handed = accepted(renewed.to_json());
    auto got = fetch();
    ASSERT_TRUE(got) << got.error().message;
    // The door sent the key sealed, so a first byte of 9 shows that it was opened with the
    // device's secret.
    EXPECT_EQ(got->data()[0], 9);
    // Kept as the door's JSON re-written compact, keys in byte order.
    EXPECT_EQ(boot::Boot::load(folder)->delegation,
              base64url_encode(as_bytes(json::parse(renewed.to_json_text()).dump())));
    // The door's script appends to `lines` under this same mutex.
    std::lock_guard lock(mutex);
    // Ends the test before the indexing below could run past the end. The sign-in is expected
    // second and KEY.DATA third.
    ASSERT_GE(lines.size(), 3u);
    // Signed in as this device of the person, with the delegation kept before.
    EXPECT_TRUE(lines[1].starts_with("HELLO did:dht:" + person.address() + "#" + device.address() + " ")) << lines[1];
    // `boot` is the fixture's own copy from SetUp, which fetch() does not touch, so it still holds
    // the earlier delegation after the file has the renewed one.
    EXPECT_TRUE(lines[1].ends_with(" " + boot.delegation));
    EXPECT_EQ(lines[2], "KEY.DATA s:tk");
}

// The person's signature and the sealed key are as good as in the test above; just the device
// named differs. That fails the whole fetch, key included, and the file keeps its earlier
// delegation.
TEST_F(HomeTap, ADelegationForAnotherDeviceIsNotKept) {
    handed = accepted(delegation_for(hail::SigningKey::generate().address()).to_json());
    auto got = fetch();
    ASSERT_FALSE(got);
    EXPECT_EQ(boot::Boot::load(folder)->delegation, boot.delegation);
}

TEST(HomeLinks, ReadIntoAddressAndKeys) {
    const auto key = hail::CapabilityKey::generate();
    const auto record_key = hail::CapabilityKey::generate();
    const std::string address = hail::SigningKey::generate().address();
    const std::string plain = "#" + address + ":" + key.to_fragment();
    // A path, a "+CODE" or a second "#" changes nothing in what is read, and a link with a single
    // key uses it for both the door and the record.
    for (const std::string& link : {plain, plain + "/path", plain + "+CODE", "##" + address + ":" + key.to_fragment()}) {
        auto got = boot::read_home_link(link);
        ASSERT_TRUE(got) << link << ": " << got.error().message;
        EXPECT_EQ(got->address, address);
        EXPECT_TRUE(got->door_key == key);
        EXPECT_TRUE(got->record_key == key);
    }
    // In a pair the record key comes first and the door key second; two different keys show a
    // swap.
    auto two = boot::read_home_link("#" + address + ":" + hail::CapabilityKey::pair_fragment(record_key, key));
    ASSERT_TRUE(two);
    EXPECT_TRUE(two->door_key == key);
    EXPECT_TRUE(two->record_key == record_key);
    // The first link has no colon and so no capability; the second has a good key behind a bad
    // address.
    const std::pair<std::string, std::string> bad[] = {
        {"#" + address, "a link is <address>:<capability>"},
        {"#nope:" + key.to_fragment(), "that is not a space address"},
    };
    for (const auto& [link, text] : bad) {
        auto got = boot::read_home_link(link);
        ASSERT_FALSE(got) << link;
        EXPECT_EQ(got.error().message, text);
    }
    // Here the address is good and the capability is not. The message is compared by its start,
    // leaving the detail after it open.
    auto no_key = boot::read_home_link("#" + address + ":!!");
    ASSERT_FALSE(no_key);
    EXPECT_TRUE(no_key.error().message.starts_with("bad capability in the link: ")) << no_key.error().message;
}

// Three states of the relay in turn: no record, a record without executors, and a record with one.
// The first two fail with different words in the brackets.
TEST(HomeLinks, TheHomesDoorsFromItsRecord) {
    tarnwick::testing::ScopedEnv mode("TARNWICK1_TEST_MODE", "1");
    tarnwick::testing::TestRelay relay;
    const auto home = hail::SigningKey::generate();
    const auto key = hail::CapabilityKey::generate();
    const std::string link = "#" + home.address() + ":" + key.to_fragment();
    auto missing = boot::doors_of_link(link, {relay.url()}, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "could not reach their Tarnwick (no relay holds its record)");

    hail::FrameRecord record;
    record.frame_pk = home.address();
    record.open = true;
    record.published_at = now_secs();
    // Signs the record as the home and seals it with the link's key, so that the link alone is
    // enough to read it, then stores it under the home's address.
    auto put = [&](const hail::FrameRecord& r) {
        auto packet = r.sign_sealed(home, key);
        ASSERT_TRUE(packet);
        relay.put_stored("/" + home.address(), std::string(as_text(packet->body)));
    };
    put(record);
    auto none = boot::doors_of_link(link, {relay.url()}, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "could not reach their Tarnwick (its record names no door)");

    // One executor with both an envelope base and a direct address gives two ways.
    hail::Executor door;
    door.device_pk = hail::SigningKey::generate().address();
    door.direct_addrs = {"203.0.113.5:4433"};
    door.cert_hash = base64url_encode(Bytes(32, 1));
    door.envelope_base = "https://home.example";
    record.executors = {door};
    put(record);
    auto doors = boot::doors_of_link(link, {relay.url()}, std::nullopt);
    ASSERT_TRUE(doors) << doors.error().message;
    // The envelope way comes first, as base, "/t/" and home address; the direct way follows, with
    // the certificate hash after "#" just as the record has it.
    EXPECT_EQ(*doors, (std::vector<std::string>{"https://home.example/t/" + home.address(),
                                                "wt://203.0.113.5:4433/" + home.address() + "#" + *door.cert_hash}));
}

}  // namespace
}  // namespace tarnwick::peer::home_tap_test
