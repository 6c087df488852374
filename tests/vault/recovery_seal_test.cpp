/*
 * Checks the passphrase seal by round trips, by damaged or foreign input, and by exchanging files
 * with the age command, and checks the JSON payload that a recovery file carries. A seal is one
 * fixed first line, a line feed and then an age file, either armored or binary. The helpers take a
 * seal apart at that line and put it together again, so a case can alter one layer and leave the
 * others valid. Refusals are told apart by kind: a bad first line is not a seal, and whatever goes
 * wrong after it is a failure to open.
 */
#include <gtest/gtest.h>

#include "terminal.hpp"
#include "util/encoding.hpp"
#include "vault/age_file.hpp"
#include "vault/recovery_seal.hpp"
#include "vault_test_util.hpp"

namespace tarnwick::seal::recovery_seal_test {
namespace {

// Small work factors keep these tests quick; the default is exercised by
// the serve-mode key tests.
constexpr std::uint8_t k_quick = 4;

std::string text_of(const SecretBytes& bytes) { return std::string(as_text(bytes.view())); }
std::string text_of(const Bytes& bytes) { return std::string(as_text(bytes)); }

// Returns a value, so it cannot use ASSERT. A failed seal is recorded here and handed on as empty
// bytes, which the caller's own checks then reject.
Bytes sealed(std::string_view passphrase, std::string_view plain, std::uint8_t work_factor = k_quick) {
    auto made = seal_with(passphrase, as_bytes(plain), work_factor);
    EXPECT_TRUE(made) << (made ? "" : made.error().message());
    return made.value_or(Bytes{});
}

// The age file inside a seal, in binary form.
Bytes inner_file(const Bytes& seal) {
    // The 1 skips the line feed after the first line. Text that does not dearmor gives empty
    // bytes.
    return age::dearmor(text_of(seal).substr(k_first_line.size() + 1)).value_or(Bytes{});
}

// The body may be armored text or raw binary, as nothing is added but the first line and its line
// feed.
Bytes with_first_line(std::string_view body) {
    std::string text = std::string(k_first_line) + "\n" + std::string(body);
    return Bytes(text.begin(), text.end());
}

TEST(RecoverySeal, RoundTripsEveryPlaintextSize) {
    // Empty, short, one chunk exactly, one byte into a second chunk.
    for (const std::size_t size : {0ul, 1ul, 1000ul, 65536ul, 65537ul, 200000ul}) {
        std::string plain(size, '\0');
        // Since 31 is odd, each run of 256 positions holds every byte value once, zero and line
        // feed among them. A plaintext cut at a zero byte or shifted by one would not compare
        // equal.
        for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 31 + 7);
        const auto opened = open("correct horse", sealed("correct horse", plain));
        ASSERT_TRUE(opened) << size;
        EXPECT_EQ(text_of(*opened), plain) << size;
    }
}

TEST(RecoverySeal, FileHasTheFirstLineThenCanonicalArmor) {
    const std::string text = text_of(sealed("pass", std::string(300, 'x')));
    ASSERT_TRUE(text.starts_with("tarnwick-seal/v1\n-----BEGIN AGE ENCRYPTED FILE-----\n"));
    ASSERT_TRUE(text.ends_with("\n-----END AGE ENCRYPTED FILE-----\n"));
    const std::string inner = text_of(inner_file(sealed("pass", "x")));
    EXPECT_TRUE(inner.starts_with("age-encryption.org/v1\n-> scrypt "));
    // The work factor ends the scrypt stanza's line, here the 4 of k_quick.
    EXPECT_NE(inner.find(" 4\n"), std::string::npos);
}

TEST(RecoverySeal, OpensAtEveryWorkFactorUpToSixteen) {
    // 17 to 22 work the same way and cost up to 4 GiB each; the opener's
    // ceiling is checked below without deriving.
    for (std::uint8_t w = 1; w <= 16; ++w) {
        // Each step doubles the cost. scrypt with block size 8 needs 1024 bytes times 2^w, so 16
        // already takes 64 MiB.
        const auto opened = open("pw", sealed("pw", "secret", w));
        ASSERT_TRUE(opened) << int(w);
        EXPECT_EQ(text_of(*opened), "secret");
    }
}

// The salt and file key are random for each seal, so equal contents cannot be recognised by
// comparing files.
TEST(RecoverySeal, TwoSealsOfOnePlaintextDiffer) { EXPECT_NE(sealed("pw", "same"), sealed("pw", "same")); }

TEST(RecoverySeal, RefusalsKeepTheirSentences) {
    const Bytes good = sealed("right", "payload");
    std::string crlf = text_of(good);
    // Puts the carriage return between the first line and its line feed, as a text-mode copy
    // might. The line must match to the byte.
    crlf.insert(k_first_line.size(), "\r");
    // The right passphrase on altered content: the payload's last byte.
    Bytes inner = inner_file(good);
    // This byte belongs to the tag of the last payload chunk. The header stays intact, so the
    // passphrase is accepted and only the payload check can refuse.
    inner.back() ^= 0x01;
    // Armored again after the change, so that the armor itself is valid and the damage is met
    // further in.
    const std::string altered = age::armor(inner);
    // A stanza that names work factor 23: refused before deriving, which at
    // that cost would need 8 GiB.
    std::string w23 = text_of(inner_file(good));
    const auto at = w23.find(" 4\n");
    // Replaces the three characters of " 4\n", line feed included, so the stanza line still ends
    // where it should.
    w23.replace(at, 3, " 23\n");
    // Two payload chunks whose last one is cut to fewer bytes than its tag
    // (and the first damaged, so that opening it would fail and have the
    // cipher clear a whole chunk of output): refused before any chunk is
    // opened, since the output is sized from the chunk counts.
    Bytes two_chunks = inner_file(sealed("right", std::string(70000, 'c')));
    // The second chunk is 70000 - 65536 = 4464 bytes plus a tag of 16, so 4480. All of it is cut
    // and 5 bytes are left, fewer than a tag.
    two_chunks.resize(two_chunks.size() - (70000 - 65536 + 16) + 5);
    // Of the last 100 bytes, 5 belong to the stub, so this one lies 95 from the end of the first
    // chunk, before its 16-byte tag and inside the ciphertext.
    two_chunks[two_chunks.size() - 100] ^= 1;
    struct Case {
        const char* what;
        Bytes file;
        std::string passphrase;
        RecoveryError::Kind kind;
    };
    // The first line is 16 bytes long, so an offset of 17 drops it with its line feed and an
    // offset of 16 keeps it without one. Cutting 40 bytes takes the whole 33-byte end line of the
    // armor and 7 bytes before it. A wrong passphrase and damaged content share one kind, as the
    // sentence for it says.
    const Case cases[] = {
        {"wrong passphrase", good, "wrong", RecoveryError::Open},
        {"altered payload", with_first_line(altered), "right", RecoveryError::Open},
        {"work factor 23", with_first_line(w23), "right", RecoveryError::Open},
        {"truncated", Bytes(good.begin(), good.end() - 40), "right", RecoveryError::Open},
        {"last chunk shorter than its tag", with_first_line(text_of(two_chunks)), "right", RecoveryError::Open},
        {"first line ends in CR LF", Bytes(crlf.begin(), crlf.end()), "right", RecoveryError::NotASeal},
        {"plain age file", Bytes(good.begin() + 17, good.end()), "right", RecoveryError::NotASeal},
        {"first line alone, no line feed", Bytes(good.begin(), good.begin() + 16), "right", RecoveryError::NotASeal},
        {"nothing", Bytes{}, "right", RecoveryError::NotASeal},
    };
    for (const auto& c : cases) {
        const auto opened = open(c.passphrase, c.file);
        ASSERT_FALSE(opened) << c.what;
        EXPECT_EQ(opened.error().kind, c.kind) << c.what;
    }
    EXPECT_EQ((RecoveryError{RecoveryError::Open, {}}).message(), "wrong passphrase, or the seal is corrupt");
    EXPECT_EQ((RecoveryError{RecoveryError::NotASeal, {}}).message(), "not a tarnwick recovery seal");
    // Only a failure to seal carries a detail of its own; the other two kinds have fixed
    // sentences.
    EXPECT_EQ(RecoveryError::sealing("no memory").message(), "could not create the seal: no memory");
    EXPECT_EQ(RecoveryError::sealing("no memory").debug(), "Seal(\"no memory\")");
    EXPECT_EQ((RecoveryError{RecoveryError::NotASeal, {}}).debug(), "NotASeal");
}

TEST(RecoverySeal, ReadsTheBinaryFormAfterTheFirstLine) {
    const Bytes inner = inner_file(sealed("pw", "binary form"));
    // The same age file without its armor: the opener has to tell the two forms apart by what
    // follows the first line.
    const auto opened = open("pw", with_first_line(text_of(inner)));
    ASSERT_TRUE(opened);
    EXPECT_EQ(text_of(*opened), "binary form");
}

TEST(RecoverySeal, WorkFactorsThatCouldNotBeOpenedAreRefused) {
    // 0 lies below the usable range and 23 is the first value above the opener's ceiling of 22.
    // Refusing them while sealing keeps anyone from making a file that could never be opened
    // again.
    for (const std::uint8_t w : {std::uint8_t{0}, std::uint8_t{23}, std::uint8_t{64}}) {
        const auto made = seal_with("pw", as_bytes("x"), w);
        ASSERT_FALSE(made) << int(w);
        EXPECT_EQ(made.error().kind, RecoveryError::Seal);
        EXPECT_TRUE(made.error().message().starts_with("could not create the seal: ")) << int(w);
    }
}

TEST(SealPayload, WritesFieldsInOrderAndReadsThemBack) {
    SealPayload payload;
    payload.user_did = "did:dht:abc";
    payload.created = 1700000000;
    payload.seed_hex = SecretBytes(as_bytes(std::string(64, 'a')));
    // Inserted first but sorting after "b", and with a quote in its name, so this one entry tests
    // both the order and the escaping of the vault's keys.
    payload.vault.emplace("z\"q", SecretBytes(as_bytes("01")));
    payload.vault.emplace("b", SecretBytes(as_bytes("ff")));
    const std::string text = text_of(payload.to_json());
    // The version 2 comes from the writer, as nothing above sets it. Fields keep a fixed order and
    // the text has no spaces, so it can be compared whole.
    EXPECT_EQ(text, "{\"v\":2,\"user_did\":\"did:dht:abc\",\"created\":1700000000,\"seed_hex\":\"" + std::string(64, 'a') +
                        "\",\"vault\":{\"b\":\"ff\",\"z\\\"q\":\"01\"}}");
    const auto back = SealPayload::parse(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->user_did, "did:dht:abc");
    EXPECT_EQ(back->created, 1700000000u);
    // Looked up by the unescaped name, which shows that reading undoes the escaping.
    EXPECT_EQ(text_of(back->vault.at("z\"q")), "01");
}

TEST(SealPayload, ReadingRules) {
    // A valid seed, so that each refusal below comes from the one field that is missing or
    // repeated.
    const std::string seed = "\"seed_hex\":\"" + std::string(64, '0') + "\"";
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    // A payload of version 1 may lack the vault, which then reads as empty, and unknown fields are
    // passed over. A repeated field is refused instead of letting one of its two values win.
    const Case cases[] = {
        {"{\"v\":1,\"user_did\":\"d\",\"created\":1," + seed + "}", ""},
        {"{\"v\":1,\"user_did\":\"d\",\"created\":1," + seed + ",\"extra\":[1]}", ""},
        {"{\"user_did\":\"d\",\"created\":1," + seed + "}", "missing field `v`"},
        {"{\"v\":1,\"user_did\":\"d\"," + seed + "}", "missing field `created`"},
        {"{\"v\":1,\"user_did\":\"d\",\"created\":1}", "missing field `seed_hex`"},
        {"{\"v\":1,\"v\":2,\"user_did\":\"d\",\"created\":1," + seed + "}", "duplicate field `v`"},
    };
    for (const auto& c : cases) {
        const auto read = SealPayload::parse(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << c.text << ": " << read.error().message;
            EXPECT_TRUE(read->vault.empty());
        } else {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error().message, c.error);
        }
    }
}

// Interoperation with Debian's age command, which reads passphrases only
// from a terminal.
class AgePeer : public ::testing::Test {
protected:
    void SetUp() override {
        // A machine without the command skips these cases instead of failing them.
        if (test::run({"age", "--version"}).status != 0) GTEST_SKIP() << "the age command is not installed (scripts/setup installs it)";
    }
    test::TempDir dir;
};

TEST_F(AgePeer, OurSealOpensWithAge) {
    const std::string plain = "the vault key, or a recovery file";
    // Work factor 10 is a cost of 2^10 = 1024, well below what age would pick itself, so opening
    // is quick.
    const Bytes seal = sealed("a long passphrase", plain, 10);
    const auto armored = dir.path / "armored.age";
    // age does not know the first line, so the file must start right after it.
    ASSERT_TRUE(write_whole(armored, text_of(seal).substr(k_first_line.size() + 1)));
    const auto out = dir.path / "out";
    const auto ran = test::run_on_terminal({"age", "-d", "-o", out.string(), armored.string()},
                                           {{"passphrase", "a long passphrase"}});
    ASSERT_EQ(ran.status, 0) << ran.screen;
    EXPECT_EQ(read_file(out).value_or(""), plain);
}

TEST_F(AgePeer, AgeFilesOpenWithOursAndRefuseWithTheSentences) {
    // 65536 bytes fill the first chunk and 4464 go into the second.
    const std::string plain(70000, 'p');  // two payload chunks
    const auto in = dir.path / "in";
    ASSERT_TRUE(write_whole(in, plain));
    for (const bool armored : {true, false}) {
        const auto out = dir.path / (armored ? "out.asc" : "out.age");
        std::vector<std::string> argv = {"age", "-p", "-o", out.string(), in.string()};
        // Position 2 is just after "-p" and before "-o", so the new option does not come between
        // "-o" and its path.
        if (armored) argv.insert(argv.begin() + 2, "-a");
        // age asks twice when it encrypts, so there are two answers. "onfirm" leaves out the first
        // letter and so fits the prompt with either a capital or a small one.
        const auto ran = test::run_on_terminal(argv, {{"passphrase", "peer passphrase"}, {"onfirm", "peer passphrase"}});
        ASSERT_EQ(ran.status, 0) << ran.screen;
        const std::string file = read_file(out).value_or("");
        // age chose the work factor here, so this also shows that its usual cost lies within the
        // opener's ceiling.
        const auto opened = open("peer passphrase", with_first_line(file));
        ASSERT_TRUE(opened) << armored;
        EXPECT_EQ(text_of(*opened), plain);
        if (armored) {  // one derivation of about a second is enough for this
            const auto wrong = open("not it", with_first_line(file));
            ASSERT_FALSE(wrong);
            EXPECT_EQ(wrong.error().message(), "wrong passphrase, or the seal is corrupt");
        }
        // The passphrase is right, but without the first line even a valid age file is no seal.
        const auto bare = open("peer passphrase", as_bytes(file));
        ASSERT_FALSE(bare);
        EXPECT_EQ(bare.error().message(), "not a tarnwick recovery seal");
    }
}

}  // namespace
}  // namespace tarnwick::seal::recovery_seal_test
