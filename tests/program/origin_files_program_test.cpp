// A space's own frame origin in the real program, asked with curl under its
// `Host`: the space's files come through the door as the visitor whose
// session token the request carries in `x-tarnwick-session` (signed in with
// the peer client), and as a stranger without one; ranges, HEAD and a body
// over the limit on the same files.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "door_program.hpp"
#include "owner_api.hpp"
#include "shell.hpp"

namespace tarnwick::testing::origin_files_program_test {
namespace {

class OriginFiles : public DoorProgram {
protected:
    void SetUp() override {
        DoorProgram::SetUp();
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
        auto first = start();
        stop(*first);
        plant();
        daemon = start();
        peer::run_on(client.io);
        base = web_base(*daemon);
        ASSERT_FALSE(base.empty()) << daemon->out();
        origin = "v" + address + ".localhost" + base.substr(base.rfind(':'));
    }
    void TearDown() override {
        if (daemon) stop(*daemon);
        DoorProgram::TearDown();
    }
    // Body and status at the space's origin.
    std::string at(const std::string& rest) { return curl("-H 'Host: " + origin + "' " + rest); }
    std::string headers(const std::string& rest) {
        return shell_output("curl -s -o /dev/null -D - -H 'Host: " + origin + "' " + rest);
    }
    static std::string carrying(const std::string& token) { return "-H 'x-tarnwick-session: " + token + "' "; }

    std::unique_ptr<Running> daemon;
    std::string base;
    std::string origin;
};

bool has(const std::string& headers, const std::string& line) {
    return std::regex_search(headers, std::regex("\r\n" + line + "\r\n", std::regex::icase));
}

TEST_F(OriginFiles, FilesAsTheTokenSaysWhoAsks) {
    const std::string member = token_of(this->member);
    const std::string viewer = token_of(this->viewer);
    ASSERT_FALSE(member.empty());
    const std::string published = base + "/files/notes/a.md";
    const std::string kept = base + "/files/private/p.txt";
    struct Case {
        std::string args;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {published, "published 200"},
        {carrying(member) + published, "published 200"},
        // Without a member's session a members' file is not there, as a
        // missing one is not.
        {kept, "not found 404"},
        {carrying(member) + kept, "members only 200"},
        {carrying(viewer) + kept, "members only 200"},
        // White space around the token is trimmed; anything else in it
        // makes no token at all.
        {carrying(" " + member + "\t") + kept, "members only 200"},
        {carrying(member + "!") + kept, "not found 404"},
        {carrying("x" + member) + kept, "not found 404"},
        // The token reaches the door only through its own header.
        {"-H 'Authorization: Bearer " + member + "' " + kept, "not found 404"},
        {"-H 'Cookie: s=" + member + "' " + kept, "not found 404"},
        {carrying(member) + base + "/files/private/none.txt", "not found 404"},
    };
    for (const auto& c : cases) EXPECT_EQ(at(c.args), c.answer) << c.args;

    // The answers of the origin carry its policy, whoever asks.
    const std::string seen = headers(carrying(member) + kept);
    EXPECT_TRUE(has(seen, "content-length: 12")) << seen;
    EXPECT_TRUE(has(seen, "accept-ranges: bytes")) << seen;
    EXPECT_TRUE(has(seen, "cross-origin-embedder-policy: credentialless")) << seen;
    EXPECT_TRUE(has(seen, "content-security-policy: default-src 'self'.*")) << seen;
    // The token is never written to the program's output.
    EXPECT_EQ(daemon->out().find(member), std::string::npos);
    EXPECT_EQ(daemon->err().find(member), std::string::npos);
}

TEST_F(OriginFiles, RangesHeadAndTheBodyLimit) {
    const std::string member = carrying(token_of(this->member));
    const std::string kept = base + "/files/private/p.txt";
    struct Case {
        std::string args;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {member + "-H 'Range: bytes=0-3' " + kept, "memb 206"},
        {member + "-H 'Range: bytes=-4' " + kept, "only 206"},
        {member + "-H 'Range: bytes=8-' " + kept, "only 206"},
        {member + "-H 'Range: bytes=12-20' " + kept, " 416"},
        {member + "-H 'Range: bytes=3-1' " + kept, " 416"},
        {member + "-H 'Range: words=0-3' " + kept, " 416"},
    };
    for (const auto& c : cases) EXPECT_EQ(at(c.args), c.answer) << c.args;

    const std::string part = headers(member + "-H 'Range: bytes=0-3' " + kept);
    EXPECT_TRUE(has(part, "content-range: bytes 0-3/12")) << part;
    EXPECT_TRUE(has(part, "content-length: 4")) << part;
    const std::string none = headers(member + "-H 'Range: bytes=12-20' " + kept);
    EXPECT_TRUE(has(none, "content-range: bytes \\*/12")) << none;
    const std::string head = headers(member + "-I " + kept);
    EXPECT_TRUE(has(head, "content-length: 12")) << head;

    const auto big = temp() / "big.bin";
    {
        std::ofstream out(big, std::ios::binary);
        out << std::string(8 * 1024 * 1024 + 1, 'x');
    }
    EXPECT_EQ(at(member + "-X PUT --data-binary @" + big.string() + " " + base + "/files/big.bin"),
              "body too large 413");
    EXPECT_FALSE(std::filesystem::exists(space_folder() / "big.bin"));
    // The door goes on serving the origin after refusing it.
    EXPECT_EQ(at(member + kept), "members only 200");
}

}  // namespace
}  // namespace tarnwick::testing::origin_files_program_test
