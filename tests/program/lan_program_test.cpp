// The LAN listener of the real program in a network namespace made for the
// test: HTTPS with the kept certificate, its key private, the frame
// runtime's internal routes and foreign host names refused, a code's
// `local` grant managing only, and the LAN way among the door's ways.

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>

#include "shell.hpp"
#include "temp_folder.hpp"

namespace tarnwick::testing::lan_program_test {
namespace {

TEST(LanProgram, ServesHttpsOnTheLanAddress) {
    TempFolder data;
    const std::string script = std::string(TARNWICK_TEST_DATA) + "/../program/scripts/lan_netns.sh";
    // exec: the script is this process's own child, so that it hears of
    // this process's death and ends what it started.
    const std::string command = "exec " + script + " " + TARNWICK_PROGRAM + " " + data.path().string() + " 2>&1";
    const std::string out = shell_output(command);
    if (out.starts_with("skip: ")) GTEST_SKIP() << out;
    std::map<std::string, std::string> seen;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) seen[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
    EXPECT_EQ(seen["base"], "control  : https://10.99.0.2:8443") << out;
    EXPECT_EQ(seen["key_mode"], "600");
    EXPECT_EQ(seen["healthz"], "ok 200") << out;
    EXPECT_EQ(seen["ctl"], "this is served only to this computer 403");
    EXPECT_EQ(seen["foreign_host"], "this server does not answer to that host name 403");
    EXPECT_EQ(seen["subject"], "subject=CN=tarnwick1 10.99.0.2");
    EXPECT_EQ(seen["san"], "IPAddress:10.99.0.2,DNS:localhost");
    EXPECT_EQ(seen["dates"], "notBefore=Jan  1 00:00:00 1975 GMT notAfter=Jan  1 00:00:00 2099 GMT ");
    const std::string port = seen["door_port"];
    EXPECT_FALSE(port.empty()) << out;
    EXPECT_EQ(seen["door"], "\"direct_addrs\":[\"127.0.0.1:" + port + "\",\"10.99.0.2:" + port + "\"]") << out;
    EXPECT_EQ(seen["seal"], "this one is done on the machine that keeps the vault 403") << out;
    EXPECT_EQ(seen["door_row"], seen["door"]) << out;
}

// The LAN address moved under a running program: within a few seconds the
// door's direct ways hold the new address where the old stood, the relay
// takes the record of every live space (the home) and this computer's
// record again, and the home's door row carries the new way.
TEST(LanProgram, AMovedLanAddressIsPublishedAgain) {
    TempFolder data;
    const std::string script = std::string(TARNWICK_TEST_DATA) + "/../program/scripts/moved_netns.sh";
    const std::string command = "exec " + script + " " + TARNWICK_PROGRAM + " " + data.path().string() + " 2>&1";
    const std::string out = shell_output(command);
    if (out.starts_with("skip: ")) GTEST_SKIP() << out;
    std::map<std::string, std::string> seen;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) seen[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
    const std::string port = seen["door_port"];
    ASSERT_FALSE(port.empty()) << out;
    EXPECT_EQ(seen["door_before"], "\"direct_addrs\":[\"127.0.0.1:" + port + "\",\"10.99.1.2:" + port + "\"]") << out;
    EXPECT_EQ(seen["door_after"], "\"direct_addrs\":[\"127.0.0.1:" + port + "\",\"10.99.1.3:" + port + "\"]") << out;
    // Before: the home, this computer and the person; again: the first two.
    EXPECT_EQ(seen["paths_before"], "3") << out;
    EXPECT_EQ(seen["paths_again"], "2") << out;
    EXPECT_EQ(seen["paths_all"], "3") << out;
    EXPECT_NE(seen["door_row"], "0") << out;
    EXPECT_FALSE(seen["door_row"].empty()) << out;
}

}  // namespace
}  // namespace tarnwick::testing::lan_program_test
