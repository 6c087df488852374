// The recovery file and the written-down key through the site: the export's
// passphrase rule, work-factor setting and contents, the keeper's note of
// it; restores from files made here for a chosen payload (versions, seeds,
// identities, hex, the names this device keeps for itself), refusals that
// leave the vault's bytes as they were, a vault write that fails halfway;
// and the written-down key read back in the ways a person may type it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/backups/backups.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "substrate/capability.hpp"
#include "substrate/text.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"
#include "vault/age_file.hpp"
#include "vault/recovery_seal.hpp"
#include "web/owner_recovery.hpp"
#include "web/roster_fixture.hpp"

namespace tarnwick::web::owner_recovery_test {
namespace {

using testing::ScopedEnv;

// Twenty-one characters, so it passes the rule of at least twelve and never causes a refusal by
// itself.
const std::string k_pass = "correct horse battery";
const std::string k_short = "400 use a password of at least 12 characters";
// The sentences come from the code under test, so these expectations follow a change of wording.
// The "400 " is put in front because `said` gives the status and the body together.
const std::string k_not_key = "400 " + std::string(k_not_a_key);
const std::string k_own_spaces = "400 " + std::string(daemon::k_own_spaces);

std::string did_of(const hail::Seed& seed) { return "did:dht:" + seed.user_key().address(); }

SecretBytes secret(std::string_view text) { return SecretBytes(as_bytes(text)); }
std::string plain(const SecretBytes& bytes) { return std::string(as_text(bytes.view())); }

// A payload carrying `seed` under its own identity.
seal::SealPayload payload_of(const hail::Seed& seed) {
    // The identity is derived from the same seed that is carried, because a restore compares the
    // two. The seed travels as hex text, 64 digits for its 32 bytes. The version keeps its
    // default, which a restore accepts; tests that need a refusal change one field of this
    // payload.
    seal::SealPayload payload;
    payload.user_did = did_of(seed);
    payload.created = 1'700'000'000;
    payload.seed_hex = secret(hex_encode(seed.bytes().view()));
    return payload;
}

// A recovery file of the payload, made quickly.
std::string sealed(const seal::SealPayload& payload, std::uint8_t work_factor = 2) {
    // The work factor is the exponent of scrypt's cost, so 2 means a cost of only 4 and the many
    // seals made here take hardly any time. If sealing fails, the test is marked failed and an
    // empty string comes back.
    auto made = seal::seal_with(k_pass, payload.to_json().view(), work_factor);
    EXPECT_TRUE(made);
    return made ? std::string(as_text(*made)) : std::string();
}

// A seal whose stanza names work factor 23 (its MAC then no longer
// matches, but the opener refuses the factor before it derives anything).
std::string past_the_ceiling(const seal::SealPayload& payload) {
    // A one-digit factor is sealed first, so that the end of the scrypt line is the known text "
    // 4\n". Those three characters become " 23\n", and the text is armored again.
    const std::string good = sealed(payload, 4);
    // The first line "tarnwick-seal/v1" and its line break are 17 characters; what follows is the
    // armored age file that `dearmor` takes.
    auto inner = age::dearmor(good.substr(17));
    EXPECT_TRUE(inner);
    std::string text(inner ? as_text(*inner) : std::string_view());
    const auto at = text.find(" 4\n");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) text.replace(at, 3, " 23\n");
    return "tarnwick-seal/v1\n" + age::armor(as_bytes(text));
}

// The work factor named in the scrypt stanza of an armored seal.
int stanza_work_factor(const std::string& file) {
    const auto begin = file.find("-----BEGIN AGE ENCRYPTED FILE-----\n");
    const auto end = file.find("-----END AGE ENCRYPTED FILE-----");
    if (begin == std::string::npos || end == std::string::npos) return -1;
    // The BEGIN line with its line break is 35 characters, so the body starts right after it. The
    // line breaks inside the armor are taken out before the base64 is decoded.
    std::string body = file.substr(begin + 35, end - begin - 35);
    body.erase(std::remove(body.begin(), body.end(), '\n'), body.end());
    const auto binary = base64_decode(body);
    if (!binary) return -1;
    const std::string header(as_text(*binary));
    const auto stanza = header.find("-> scrypt ");
    if (stanza == std::string::npos) return -1;
    // The factor is the last word of the stanza's line: from "-> scrypt", a salt and "3", the text
    // after the last space gives 3. A file that cannot be read this far gives -1, which no test
    // expects.
    const auto line_end = header.find('\n', stanza);
    const auto last_space = header.rfind(' ', line_end);
    return std::stoi(header.substr(last_space + 1, line_end - last_space - 1));
}

// Refuses every write of the vault's file; everything else passes through.
class VaultWritesFail : public EnvWrapper {
public:
    using EnvWrapper::EnvWrapper;
    Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        // The rename onto this name is the step that puts new vault contents in place, so refusing
        // it alone makes the whole write fail while the old file stays. The message is looked for
        // again in the test of a failed write.
        if (to.filename() == "vault.sealed") return fail(ErrorKind::io, "the disk is full");
        return EnvWrapper::rename(from, to);
    }
};

class OwnerRecovery : public RosterSite {
protected:
    void SetUp() override {
        // What the setup itself told is read and dropped, so that a later `told()` lists only what
        // the test's own requests caused.
        RosterSite::SetUp();
        (void)told();
    }

    Response seal_asked(const std::string& passphrase) {
        return ask("POST", "/owner/api/seal", json{{"passphrase", passphrase}}.dump());
    }
    Response restore_asked(const json& body) { return ask("POST", "/owner/api/restore", body.dump()); }
    // The raw file and not the opened vault, so that even a rewrite with equal contents but
    // different bytes would show.
    std::string vault_bytes() {
        auto bytes = read_file(d->vault_path());
        EXPECT_TRUE(bytes);
        return bytes ? *bytes : std::string();
    }
    // The export's payload, opened.
    seal::SealPayload exported() {
        // The low factor holds only until this helper returns, when the scoped setting ends. The
        // export goes through the route as a person's would, and is then opened and parsed here,
        // so a fault in any of these steps fails the calling test.
        ScopedEnv factor{"TARNWICK1_SEAL_WORK_FACTOR", "2"};
        const Response made = seal_asked(k_pass);
        EXPECT_EQ(made.status, 200) << made.body;
        auto opened = seal::open(k_pass, as_bytes(made.body));
        EXPECT_TRUE(opened);
        auto payload = seal::SealPayload::parse(opened ? as_text(opened->view()) : "");
        EXPECT_TRUE(payload) << payload.error().message;
        return payload ? std::move(*payload) : seal::SealPayload{};
    }
};

// One leading plus and leading zeros are accepted, so "+16" gives 16 and "007" gives 7. Spaces, a
// second sign, an exponent, and anything above 255 give no value at all, the same as an unset
// variable; 256 does not wrap round to 0.
TEST(SealWorkFactor, ReadsOnlyAWholeDecimalUpTo255) {
    const struct {
        std::optional<std::string> text;
        std::optional<int> factor;
    } cases[] = {
        {"+16", 16}, {"16", 16}, {"0", 0}, {"255", 255}, {"007", 7},
        {"-3", std::nullopt}, {" 16", std::nullopt}, {"16 ", std::nullopt}, {"300", std::nullopt},
        {"256", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"1e2", std::nullopt},
        {"++1", std::nullopt}, {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = daemon::seal_work_factor(c.text);
        EXPECT_EQ(got ? std::optional<int>(*got) : std::nullopt, c.factor) << c.text.value_or("(unset)");
    }
}

TEST_F(OwnerRecovery, PassphraseCountsCharactersNotBytes) {
    // Eleven and twelve characters of two, three and four bytes each.
    EXPECT_EQ(said(seal_asked("ééééééééééé")), k_short);
    // Eleven euro signs are 33 bytes in UTF-8, so a rule that counted bytes would let them pass;
    // as characters they are one short.
    EXPECT_EQ(said(seal_asked("€€€€€€€€€€€")), k_short);
    // A body without the field is refused with 422, apart from the 400 for a passphrase that is
    // there but too short.
    EXPECT_EQ(ask("POST", "/owner/api/seal", json::object().dump()).status, 422);
    // The plus sign is part of the setting on purpose: the stanza of the finished file must name
    // 3, which shows that the setting was read and used.
    ScopedEnv factor{"TARNWICK1_SEAL_WORK_FACTOR", "+3"};
    for (const std::string passphrase : {"éééééééééééé", "🔑🔑🔑🔑🔑🔑🔑🔑🔑🔑🔑🔑"}) {
        const Response made = seal_asked(passphrase);
        ASSERT_EQ(made.status, 200) << made.body;
        EXPECT_EQ(header(made.headers, "content-type").value_or(""), "application/octet-stream");
        EXPECT_EQ(header(made.headers, "content-disposition").value_or(""),
                  "attachment; filename=\"tarnwick-recovery.age\"");
        EXPECT_TRUE(made.body.starts_with("tarnwick-seal/v1\n-----BEGIN AGE ENCRYPTED FILE-----\n"));
        EXPECT_EQ(stanza_work_factor(made.body), 3);
        EXPECT_TRUE(seal::open(passphrase, as_bytes(made.body)));
    }
    // Two entries for the two files made; the three refused requests before them told nothing.
    EXPECT_EQ(told(), (std::vector<std::string>{"seal", "seal"}));
}

TEST_F(OwnerRecovery, AWorkFactorTheSealerRefusesMakesNoFile) {
    // All three values are whole numbers up to 255, so `seal_work_factor` reads them. It is the
    // sealer that refuses them, and the person gets that as an answer instead of a file made with
    // some other factor.
    for (const char* setting : {"23", "0", "255"}) {
        ScopedEnv factor{"TARNWICK1_SEAL_WORK_FACTOR", setting};
        const Response refused = seal_asked(k_pass);
        EXPECT_EQ(refused.status, 400) << setting;
        EXPECT_TRUE(refused.body.starts_with("could not create the seal: ")) << refused.body;
    }
    // No file was made, so the keeper must not note a backup that does not exist.
    EXPECT_FALSE(d->keeper().backup);
    EXPECT_TRUE(told().empty());
}

TEST_F(OwnerRecovery, TheExportCarriesTheIdentityAndEveryRowButThisDevicesOwn) {
    const std::string space = own("Notes", 7);
    // One row that belongs to this device and one that belongs to the identity. The export must
    // leave out the first and carry the second.
    ASSERT_TRUE(d->vault().put("door_cert", as_bytes("certificate")));
    ASSERT_TRUE(d->vault().put("keys/named", as_bytes("named key")));
    const auto payload = exported();
    EXPECT_EQ(payload.v, 2);
    EXPECT_EQ(payload.user_did, d->user_did());
    EXPECT_EQ(plain(payload.seed_hex), hex_encode(d->vault().seed()->bytes().view()));
    for (const char* name : {"device", "door_cert", "seed"}) EXPECT_FALSE(payload.vault.contains(name)) << name;
    ASSERT_TRUE(payload.vault.contains("book"));
    // Lists that hold nothing are carried too, as the hex of "[]" or "{}", so an empty list is
    // still a row in the payload.
    EXPECT_EQ(plain(payload.vault.at("book")), hex_encode(as_bytes("[]")));
    EXPECT_EQ(plain(payload.vault.at("following")), hex_encode(as_bytes("{}")));
    EXPECT_EQ(plain(payload.vault.at("keys/named")), hex_encode(as_bytes("named key")));
    for (const char* list : {"following", "book", "knocks", "invitations", "mail", "outbox", "blocked", "bookmarks",
                             "invites", "invites_spent", "invites_taken"})
        EXPECT_TRUE(payload.vault.contains(list)) << list;
    // The note names the space keys the file covers, here the one of the space made with number 7.
    // Its time is in seconds, so the clock's milliseconds are divided by 1000.
    const auto note = d->keeper().backup;
    ASSERT_TRUE(note);
    EXPECT_EQ(note->spaces, std::vector<std::string>{"space_key/7"});
    EXPECT_EQ(note->at, clock.now_ms() / 1000);
}

TEST_F(OwnerRecovery, TheWrittenDownKeyIsTheSeeds) {
    const Response key = ask("GET", "/owner/api/seal/handwritten");
    ASSERT_EQ(key.status, 200);
    // The route gives the same text that encoding the vault's seed directly gives, and nothing
    // beside it.
    EXPECT_EQ(json::parse(key.body), (json{{"key", hail::base32::handwritten(d->vault().seed()->bytes().view())}}));
}

TEST_F(OwnerRecovery, ADeviceOfSomeoneElsesAccountHoldsNoIdentity) {
    // From here on the vault holds another account's identity and a delegation in place of a seed
    // of its own, so there is nothing to export or write down.
    ASSERT_TRUE(d->vault().become_device(as_bytes(fresh_did()), as_bytes("delegation")));
    // The passphrase is too short as well, yet the answer is 409: the missing identity is checked
    // before the length.
    EXPECT_EQ(said(seal_asked("short")), "409 this device holds no identity");
    EXPECT_EQ(said(ask("GET", "/owner/api/seal/handwritten")), "409 this device holds no identity");
}

TEST_F(OwnerRecovery, OnlyALocalSessionReachesTheRoutes) {
    const std::string before = vault_bytes();
    // The manage grant is not enough for any of the three routes. The same body is sent to each,
    // since the refusal does not depend on it.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"POST", "/owner/api/seal"}, {"GET", "/owner/api/seal/handwritten"}, {"POST", "/owner/api/restore"}})
        EXPECT_EQ(said(ask(method, path, json{{"passphrase", k_pass}}.dump(), as(daemon::Grant::manage))),
                  "403 this one is done on the machine that keeps the vault")
            << path;
    EXPECT_EQ(vault_bytes(), before);
}

TEST_F(OwnerRecovery, ARestoreTakesTheCarriedRowsButNeverThoseKeptHere) {
    const hail::Seed seed = hail::Seed::generate();
    auto payload = payload_of(seed);
    payload.vault.emplace("keys/named", secret(hex_encode(as_bytes("named key"))));
    // This value and the next cannot be decoded: one is not hex, the other has an odd number of
    // digits. Such rows are passed over, and the rest of the restore still goes through.
    payload.vault.emplace("keys/odd", secret("not hex at all"));
    payload.vault.emplace("keys/half", secret("abc"));
    // Each of these carries well-formed hex of 32 bytes, so only its name can be the reason it is
    // not taken.
    for (const char* kept : {"device", "door_cert", "seed", "device_of", "delegation"})
        payload.vault.emplace(kept, secret(hex_encode(as_bytes(std::string(32, 'x')))));
    // Kept from before the restore, to be compared afterwards: the device's own row has to survive
    // a change of identity.
    const auto device_before = d->vault().get("device");
    const Response restored = restore_asked(json{{"passphrase", k_pass}, {"seal", sealed(payload)}});
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(restored.body, R"({"promoted":[],"without_files":[],"user_did":")" + did_of(seed) + "\"}");
    EXPECT_EQ(d->user_did(), did_of(seed));
    EXPECT_EQ(d->vault().get_str("keys/named"), "named key");
    for (const char* skipped : {"keys/odd", "keys/half", "door_cert", "device_of", "delegation"})
        EXPECT_FALSE(d->vault().get(skipped)) << skipped;
    ASSERT_TRUE(device_before);
    EXPECT_TRUE(d->vault().get("device")->equals(*device_before));
    // The seed comes from the payload's own seed field. The vault row named "seed" carried 32
    // letters x, and taking it would have given another identity.
    EXPECT_TRUE(d->vault().seed()->bytes().equals(seed.bytes()));
}

TEST_F(OwnerRecovery, RefusalsChangeNothing) {
    const hail::Seed seed = hail::Seed::generate();
    // Each payload differs from a good one in a single field, so each answer can be traced to that
    // field: version 3, a seed of 31 bytes, 64 characters that are not hex digits, and a foreign
    // identity.
    auto later = payload_of(seed);
    later.v = 3;
    auto short_seed = payload_of(seed);
    short_seed.seed_hex = secret(hex_encode(as_bytes(std::string(31, 's'))));
    auto not_hex_seed = payload_of(seed);
    not_hex_seed.seed_hex = secret(std::string(64, 'z'));
    auto someone_else = payload_of(seed);
    someone_else.user_did = fresh_did();
    const std::string good = sealed(payload_of(seed));
    std::string crlf = good;
    // Position 16 is just before the line break that ends the first line, so that line now ends in
    // a carriage return and a line feed.
    crlf.insert(16, "\r");
    const struct {
        const char* what;
        json body;
        std::string answer;
    } cases[] = {
        {"a later version", {{"passphrase", k_pass}, {"seal", sealed(later)}}, "400 seal format v3 is not supported"},
        {"a short seed", {{"passphrase", k_pass}, {"seal", sealed(short_seed)}}, "400 seal does not carry a 32-byte seed"},
        {"a seed not hex", {{"passphrase", k_pass}, {"seal", sealed(not_hex_seed)}},
         "400 seal does not carry a 32-byte seed"},
        {"another identity", {{"passphrase", k_pass}, {"seal", sealed(someone_else)}},
         "400 this seal's identity does not match the key it carries"},
        {"a wrong passphrase", {{"passphrase", "not the passphrase"}, {"seal", good}},
         "400 wrong passphrase, or the seal is corrupt"},
        {"a carriage return", {{"passphrase", k_pass}, {"seal", crlf}}, "400 not a tarnwick recovery seal"},
        {"a plain age file", {{"passphrase", k_pass}, {"seal", good.substr(17)}}, "400 not a tarnwick recovery seal"},
        {"a work factor past the ceiling",
         {{"passphrase", k_pass}, {"seal", past_the_ceiling(payload_of(seed))}},
         "400 wrong passphrase, or the seal is corrupt"},
        {"an empty body", json::object(), "400 not a tarnwick recovery seal"},
        {"a payload that is no payload", {{"passphrase", k_pass}, {"seal", [] {
              // Sealed correctly with the right passphrase, so the opener succeeds and the refusal
              // comes from reading the JSON, which lacks its identity.
              auto made = seal::seal_with(k_pass, as_bytes("{\"v\":2}"), std::uint8_t{2});
              return made ? std::string(as_text(*made)) : std::string();
          }()}},
         "400 missing field `user_did`"},
    };
    const std::string before = vault_bytes();
    const std::string who = d->user_did();
    // The file and the identity are checked after each case and not once at the end, so a change
    // is reported with the case that caused it.
    for (const auto& c : cases) {
        EXPECT_EQ(said(restore_asked(c.body)), c.answer) << c.what;
        EXPECT_EQ(vault_bytes(), before) << c.what;
        EXPECT_EQ(d->user_did(), who) << c.what;
    }
    EXPECT_TRUE(told().empty());
}

TEST_F(OwnerRecovery, SpacesOfItsOwnAreRefusedBeforeThePassphrase) {
    const std::string home = own("Home", 4, [](space::Space& r) { r.home = true; });
    const std::string good = sealed(payload_of(hail::Seed::generate()));
    // A file in the home is enough to make it count as a space in use.
    ASSERT_TRUE(write_whole(folder_of("Home") / "notes.txt", "kept"));
    // The passphrase is wrong and the next request has no fields at all, yet both answers speak of
    // the spaces. That check comes first, so no one has to get the passphrase right to learn that
    // the restore cannot happen here.
    EXPECT_EQ(said(restore_asked({{"passphrase", "wrong wrong wrong"}, {"seal", good}})), k_own_spaces);
    EXPECT_EQ(said(restore_asked(json::object())), k_own_spaces);
    // With its file gone the home is empty again and would not block a restore. The space made
    // next is not a home, and it blocks one even without files.
    std::filesystem::remove(folder_of("Home") / "notes.txt");
    own("Other", 5);
    EXPECT_EQ(said(restore_asked({{"passphrase", k_pass}, {"seal", good}})), k_own_spaces);
}

TEST_F(OwnerRecovery, AnEmptyHomeIsRaisedAgainWhenOnlineAndLeftWhenNot) {
    const hail::Seed seed = hail::Seed::generate();
    // Two empty homes that differ in whether they are online. Only the online one may appear among
    // the promoted.
    const std::string home = own("Home", 4, [](space::Space& r) {
        r.home = true;
        r.online = true;
    });
    own("Away", 6, [](space::Space& r) { r.home = true; });
    auto payload = payload_of(seed);
    // The home's key as the person's first computer kept it.
    payload.vault.emplace("space_key/4", secret(hex_encode(seed.frame_key(4).secret().view())));
    const Response restored = restore_asked({{"passphrase", k_pass}, {"seal", sealed(payload)}});
    ASSERT_EQ(restored.status, 200) << restored.body;
    const json report = json::parse(restored.body);
    // The promoted address is derived from the restored seed and not from the seed this device had
    // before. Away is missing because it was not online.
    EXPECT_EQ(report["promoted"], json::array({seed.frame_key(4).address()}));
    EXPECT_EQ(report["without_files"], json::array());
    EXPECT_TRUE(daemon::announced(*d, seed.frame_key(4).address()));
}

TEST_F(OwnerRecovery, AFailedVaultWriteLeavesTheVaultAsItWasAndTheSpacesOpen) {
    const std::string home = own("Home", 4, [](space::Space& r) {
        r.home = true;
        r.online = true;
    });
    // The home has to be open before the restore; otherwise the last expectation could not show
    // that a failure leaves it open.
    ASSERT_TRUE(on_runtime([&] { return daemon::open_announcing(*d, home, daemon::OpenMode::background); }));
    ASSERT_TRUE(daemon::announced(*d, home));
    auto payload = payload_of(hail::Seed::generate());
    // Rows that a successful restore would have taken. One of them is looked up afterwards to see
    // that none was left behind.
    for (int i = 0; i < 40; ++i)
        payload.vault.emplace("keys/" + std::to_string(i), secret(hex_encode(as_bytes(std::to_string(i)))));
    const std::string file = sealed(payload);
    const std::string before = vault_bytes();
    const std::string who = d->user_did();
    // Wraps the daemon's own environment and is passed only to this restore, which is why the
    // function is called directly and not through the site. The vault could be written as usual up
    // to here.
    VaultWritesFail failing(d->env());
    auto restored = on_runtime([&] { return daemon::restore_seal(*d, k_pass, file, failing); });
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().message.find("the disk is full") != std::string::npos, true)
        << restored.error().message;
    // The file, the identity and the rows held in memory must all be the old ones, and the home
    // must be announced under its old address. A restore that changed memory before the write
    // succeeded would fail one of these.
    EXPECT_EQ(vault_bytes(), before);
    EXPECT_EQ(d->user_did(), who);
    EXPECT_FALSE(d->vault().get("keys/0"));
    EXPECT_TRUE(daemon::announced(*d, home));
}

TEST_F(OwnerRecovery, TheWrittenDownKeyReadBackAsPeopleTypeIt) {
    const hail::Seed seed = hail::Seed::generate();
    const std::string card = hail::base32::handwritten(seed.bytes().view());
    // The card without its spaces and bars, which only group the symbols for the eye.
    std::string bare;
    for (const char c : card)
        if (c != ' ' && c != '|') bare.push_back(c);
    std::string lower = card;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Each zero is written as the letter O, a common slip when copying by hand; the reader takes
    // both as the same symbol.
    std::string with_o = card;
    std::replace(with_o.begin(), with_o.end(), '0', 'O');
    std::string check_changed = bare;
    // Always a real change: a final A becomes B, and any other symbol becomes A.
    check_changed.back() = check_changed.back() == 'A' ? 'B' : 'A';
    std::string with_u = bare;
    // U is not a symbol the reader accepts, and unlike O it is not taken for another one.
    with_u[0] = 'U';
    const struct {
        const char* what;
        json body;
        bool restores;
    } cases[] = {
        {"as written", {{"handwritten", card}}, true},
        {"in lower case", {{"handwritten", lower}}, true},
        {"without spaces and bars", {{"handwritten", bare}}, true},
        {"with O for 0", {{"handwritten", with_o}}, true},
        {"beside a seal", {{"handwritten", card}, {"seal", "tarnwick-seal/v1\n"}, {"passphrase", k_pass}}, true},
        {"a check symbol changed", {{"handwritten", check_changed}}, false},
        {"with a U", {{"handwritten", with_u}}, false},
        {"only spaces", {{"handwritten", "   "}}, false},
    };
    // The cases run one after another on the same profile. That works because a restore brings no
    // spaces with it, so the profile stays blank for the next.
    for (const auto& c : cases) {
        const Response answer = restore_asked(c.body);
        if (c.restores) {
            EXPECT_EQ(said(answer), R"(200 {"promoted":[],"without_files":[],"user_did":")" + did_of(seed) + "\"}")
                << c.what;
        } else {
            EXPECT_EQ(said(answer), k_not_key) << c.what;
        }
    }
    // The refused cases come last in the table, so this also shows that none of them changed the
    // identity restored before.
    EXPECT_EQ(d->user_did(), did_of(seed));
}

TEST_F(OwnerRecovery, TheWrittenDownKeyNeedsABlankProfile) {
    const std::string before = d->user_did();
    own("Notes", 3);
    // The space holds a file, so the profile is not blank.
    ASSERT_TRUE(write_whole(folder_of("Notes") / "a.txt", "kept"));
    // A valid card of a fresh seed, so the key itself gives no reason for a refusal and only the
    // space can.
    const std::string card = hail::base32::handwritten(hail::Seed::generate().bytes().view());
    EXPECT_EQ(said(restore_asked({{"handwritten", card}})), "400 this profile keeps spaces of its own; pair a fresh one");
    EXPECT_EQ(d->user_did(), before);
}

}  // namespace
}  // namespace tarnwick::web::owner_recovery_test
