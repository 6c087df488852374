// The devices page's pairing card in headless Chromium against the real
// program with no relay and no local-network listener: the words that say
// why another computer will not find this one and what to do; and, with
// the answers of a computer on the local network stood in, the local
// command beside the offer and a "No" to a claim that reads as one.

#include <gtest/gtest.h>

#include <filesystem>

#include "chromium.hpp"
#include "owner_api.hpp"
#include "running.hpp"
#include "temp_folder.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::pair_room_browser_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_key = "0404040404040404040404040404040404040404040404040404040404040404";

class PairRoom : public TempFolderTest {};

TEST_F(PairRoom, SaysWhyAComputerIsNotFoundAndReadsANo) {
    if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
    Environment env = owner_env(temp(), k_key);
    env["TARNWICK1_TEST_MODE"] = "1";
    Running daemon({}, env);
    ASSERT_TRUE(daemon.wait_out("\n  lookups  : ")) << daemon.out() << daemon.err();
    const std::string base = web_base(daemon);
    ASSERT_FALSE(base.empty()) << daemon.out();
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);
    const auto ran = run_browser(source_root() / "tests/program/browser/room_pairing.cjs",
                                 {base.substr(base.rfind(':') + 1), one_time_code(env), shots.string()});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const json& r = ran.result;
    ASSERT_TRUE(r.is_object()) << ran.output;
    ASSERT_FALSE(r.contains("error")) << ran.output;
    EXPECT_EQ(r["page_errors"], json::array()) << ran.output;

    // No relay took the home's record and the home listens only here: the
    // card says so, and names the setting and the relay.
    EXPECT_EQ(r["real_api"]["resolvable"], false) << ran.output;
    const json& real = r["real"];
    EXPECT_EQ(real["state"], "live") << ran.output;
    EXPECT_TRUE(real["local"].is_null()) << ran.output;
    ASSERT_EQ(real["notes"].size(), 1u) << ran.output;
    const std::string note = real["notes"][0];
    for (const char* words : {"The other computer may not find this one", "listens only to this computer",
                              "start Tarnwick here with --lan and make a new link", "(--relay <url> on each)"})
        EXPECT_NE(note.find(words), std::string::npos) << words << ": " << note;
    EXPECT_EQ(real["codes"], json::parse(R"(["--lan","--relay <url>"])")) << "typed as they stand: " << ran.output;
    EXPECT_EQ(real["command"], "tarnwick --pair '" + real["link"].get<std::string>() + "'") << ran.output;
    EXPECT_EQ(real["error_layer"], false) << ran.output;

    // On the local network: the local link as the command to run there.
    const json& lan = r["lan"];
    EXPECT_EQ(lan["local"], "tarnwick --pair '" + r["lan_local"].get<std::string>() + "'") << ran.output;
    ASSERT_EQ(lan["notes"].size(), 1u) << ran.output;
    EXPECT_NE(lan["notes"][0].get<std::string>().find("On this local network, use its own command above"),
              std::string::npos) << ran.output;

    // A "No": the daemon is told no, and the card says what became of it.
    EXPECT_EQ(r["declined_answer"]["accept"], false) << ran.output;
    EXPECT_EQ(r["claim_gone"], true) << ran.output;
    EXPECT_EQ(r["declined"]["state"], "declined") << ran.output;
    EXPECT_NE(r["declined"]["text"].get<std::string>().find("You said no: that computer was not paired"),
              std::string::npos) << ran.output;
    EXPECT_TRUE(r["declined"]["command"].is_null()) << "the spent link is not offered again: " << ran.output;
}

}  // namespace
}  // namespace tarnwick::testing::pair_room_browser_test
