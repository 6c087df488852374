// A release file fetched within its bound and proven by its signature:
// signatures made by Debian's minisign in both its forms, the ways one can
// be wrong, and downloads that are refused, cut short or too large.

#include "release/fetch.hpp"

#include <gtest/gtest.h>

#include "loopback_http.hpp"
#include "release/minisign.hpp"
#include "release_fixture.hpp"
#include "substrate/test_relay.hpp"

namespace tarnwick::release {
namespace {

using testing::base64_of;
using testing::LoopbackHttp;
using testing::Signer;
using testing::TempFolderTest;

// Drives verify_with, download and pinned_key with real minisign signatures and a local HTTP
// server. This fixture makes two key pairs, so a signature can be sound and still belong to the
// wrong key; the line helpers below rebuild a signature file with one line changed. Downloads use
// a second fixture whose server records the paths asked for, which shows what was not fetched. The
// key test works through environment variables alone.
class Verify : public TempFolderTest {
protected:
    Signer ours{temp() / "ours"};
    Signer theirs{temp() / "theirs"};
    const std::string file = "the release file\n" + std::string(5000, 'r');
};

// A closing newline adds no empty line: "a\nb\n" and "a\nb" both give a and b. With no newline
// left, end - at is a huge count that substr cuts to the rest.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

std::string line_of(const std::string& text, std::size_t index) { return lines_of(text).at(index); }

// One line of a signature file replaced.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
    auto lines = lines_of(text);
    lines.at(index) = line;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST_F(Verify, WhatHoldsAndWhatDoesNot) {
    // minisign writes the key id in the file's comment without leading zeros.
    ASSERT_LE(ours.key().size(), k_key_text_length);
    const std::string prehashed = ours.sign(file);
    const std::string legacy = ours.sign(file, true);
    // This overwrites signed and signed.minisig in the signer's folder. The minisign -V at the end
    // of the test reads those files, so it checks whatever `ours` signed last, here the prehashed
    // form.
    const std::string sig_file = ours.signature_file(file);
    // The signature line with another key id, its signature bytes kept.
    auto raw = base64_decode(line_of(sig_file, 1));
    // A minisign signature line decodes to 2 bytes of algorithm, 8 of key id and 64 of signature,
    // 74 in all, so index 2 is the first byte of the key id.
    ASSERT_TRUE(raw && raw->size() == 74);
    (*raw)[2] ^= 0xff;
    const std::string other_id = base64_of(with_line(sig_file, 1, base64_encode(*raw)));
    // The signature over the file still matches here; only the fourth line, which also covers the
    // trusted comment, does not.
    const std::string changed_comment = base64_of(with_line(sig_file, 2, line_of(sig_file, 2) + " and more"));

    struct Case {
        std::string name, key, signature, bytes, error;  // error: its beginning; "" holds
    };
    // A failing row differs from a row that holds in one input, so its message can be put down to
    // that input.
    const Case cases[] = {
        {"prehashed", ours.key(), prehashed, file, ""},
        {"legacy", ours.key(), legacy, file, ""},
        {"white space around", "  " + ours.key() + "\n", "\n\t" + prehashed + "\n\n", file, ""},
        {"another file", ours.key(), prehashed, file + "!", "the update's signature does not verify: the signature does not match"},
        {"legacy, another file", ours.key(), legacy, "x" + file, "the update's signature does not verify: the signature does not match"},
        {"another key", ours.key(), theirs.sign(file), file, "the update's signature does not verify: the signature was made by another key"},
        {"another key id", ours.key(), other_id, file, "the update's signature does not verify: the signature was made by another key"},
        {"a changed trusted comment", ours.key(), changed_comment, file,
         "the update's signature does not verify: the trusted comment's signature does not match"},
        {"not base64", ours.key(), "%%%" + prehashed, file, "the signature is not base64"},
        {"a key not base64", "!" + ours.key(), prehashed, file, "the key is not base64"},
        {"not UTF-8", ours.key(), base64_of("untrusted comment: \xff\xfe\n"), file, "the signature is not UTF-8"},
        {"no signature file", ours.key(), base64_of("hello\n"), file, "signature: "},
        {"a signature file cut short", ours.key(), base64_of(sig_file.substr(0, sig_file.find("\ntrusted comment: ") + 1)), file,
         "signature: "},
        {"no key file", base64_of("untrusted comment: x\nAAAA\n"), prehashed, file, "key: "},
        {"a signature as the key", prehashed, prehashed, file, "key: "},
    };
    for (const auto& c : cases) {
        // The call takes the bytes before the signature, a Case lists them after it. Both are
        // strings, so a swap would still compile.
        const auto got = verify_with(c.key, c.bytes, c.signature);
        if (c.error.empty()) {
            EXPECT_TRUE(got) << c.name << ": " << got.error().message;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_TRUE(got.error().message.starts_with(c.error)) << c.name << ": " << got.error().message;
        }
    }
    // Debian's tool agrees on the two it takes.
    EXPECT_EQ(testing::shell_output("minisign -V -q -p " + ours.pub().string() + " -m " + (temp() / "ours" / "signed").string() +
                                    " && echo verified"),
              "verified\n");
}

class Download : public TempFolderTest {
protected:
    LoopbackHttp server;
};

TEST_F(Download, TheBoundIs256MiBExactly) {
    server.put("/exact", {200, "", k_download_max, std::nullopt});
    server.put("/over", {200, "", k_download_max + 1, std::nullopt});
    std::size_t told = 0, calls = 0;
    const auto exact = download(server.url("/exact"), [&](std::size_t total) {
        EXPECT_GT(total, told);
        // Totals are running sums, not piece sizes. The subtraction is unsigned, so a total that
        // went backwards would wrap to a huge number and fail here as well.
        EXPECT_LE(total - told, k_download_piece);
        told = total;
        ++calls;
    });
    ASSERT_TRUE(exact) << exact.error().message;
    EXPECT_EQ(exact->size(), k_download_max);
    EXPECT_EQ(told, k_download_max);
    // A lower bound only: no step exceeds a piece, but a read may return less than one, which
    // makes for more calls.
    EXPECT_GE(calls, k_download_max / k_download_piece);
    const auto over = download(server.url("/over"), [](std::size_t) {});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "the update is larger than allowed");
}

TEST_F(Download, RefusedOffTheMachineFailedOnErrorsAndCutAnswers) {
    server.put("/file", {200, "bytes of the release", 0, std::nullopt});
    server.put("/cut", {200, "half of it", 0, 1000});
    server.put("/gone", {404, "no such release", 0, std::nullopt});
    const auto whole = download(server.url("/file"), [](std::size_t) {});
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(*whole, "bytes of the release");
    const std::vector<std::string> refused = {"http://10.0.0.1/file", "http://127.0.0.1.example.org/file",
                                              "http://127.0.0.1@" + server.host() + "/file", "file:///etc/passwd"};
    for (const auto& url : refused) {
        const auto got = download(url, [](std::size_t) {});
        ASSERT_FALSE(got) << url;
        EXPECT_EQ(got.error().message, "refusing to fetch " + url);
    }
    // The one path is /file from above. This has to be checked before the loop below, which asks
    // the server for /cut and /gone too.
    EXPECT_EQ(server.paths().size(), 1u) << "a refused address was asked";
    for (const char* path : {"/cut", "/gone"}) EXPECT_FALSE(download(server.url(path), [](std::size_t) {})) << path;
}

TEST(PinnedKey, OnlyTestModeTakesAKeyFromTheEnvironment) {
    // Stays set to the end of the test, so the refusal further down comes from the mode being
    // "yes" instead of "1", not from a missing variable.
    testing::ScopedEnv key("TARNWICK1_RELEASE_KEY", "a-key-of-the-tests");
    {
        testing::ScopedEnv mode("TARNWICK1_TEST_MODE", "1");
        EXPECT_EQ(pinned_key().value_or(""), "a-key-of-the-tests");
    }
    testing::ScopedEnv mode("TARNWICK1_TEST_MODE", "yes");
    // This build carries no key of its own (the build setting is empty here).
    const auto built = pinned_key();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message, "this build carries no key to check updates with");
}

}  // namespace
}  // namespace tarnwick::release
