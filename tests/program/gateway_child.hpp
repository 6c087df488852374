#pragma once
// A real home gateway in a router namespace of scripts/nat_netns.sh:
// Debian's miniupnpd (nftables), answering UPnP IGD, NAT-PMP and PCP on
// the router's LAN side. It keeps its forwards in a table of its own,
// `inet gateway`, whose chains hook in beside the router's `ip nat` (it
// writes its rules into tables of the inet family only). Its configuration
// is written into a folder of the test's own; what it logs goes to a file
// there.
//
// Test thread only; the start blocks until the gateway listens. Ended
// (TERM, then KILL) when dropped; the namespace script also ends it when
// it tears the namespace down.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "netns.hpp"

extern char** environ;

namespace tarnwick::testing {

class GatewayChild {
public:
    // What the gateway answers. miniupnpd answers NAT-PMP and PCP
    // together; a router of NAT-PMP alone is made by dropping the PCP
    // questions (version 2) before they reach it.
    struct Speaks {
        bool upnp = true;
        bool pcp = true;
    };

    // In `router` (a namespace whose devices are "lan" on `lan_net`.1/24
    // and "wan"), configured and logging in `folder`.
    GatewayChild(const std::string& router, const std::filesystem::path& folder, const std::string& lan_net,
                 Speaks speaks)
        : log_(folder / "miniupnpd.log") {
        std::filesystem::create_directories(folder);
        const std::filesystem::path config = folder / "miniupnpd.conf";
        std::ofstream(config) << "ext_ifname=wan\n"
                                 "listening_ip=lan\n"
                                 "http_port=0\n"
                                 "enable_upnp=" + std::string(speaks.upnp ? "yes" : "no") + "\n"
                                 "enable_natpmp=yes\n"  // NAT-PMP and PCP both
                                 "secure_mode=yes\n"
                                 "uuid=7a3e0c1e-5b1d-4c59-9e64-1f0b2f6f3a11\n"
                                 "lease_file=" + (folder / "leases").string() + "\n"
                                 "upnp_table_name=gateway\n"
                                 "upnp_nat_table_name=gateway\n"
                                 "upnp_nat_chain=prerouting\n"
                                 "upnp_nat_postrouting_chain=postrouting\n"
                                 "upnp_forward_chain=forward\n"
                                 "allow 1024-65535 " + lan_net + ".0/24 1024-65535\n"
                                 "deny 0-65535 0.0.0.0/0 0-65535\n";
        const std::filesystem::path table = folder / "gateway.nft";
        std::ofstream(table) << "table inet gateway {\n"
                                "  chain prerouting { type nat hook prerouting priority dstnat; }\n"
                                "  chain postrouting { type nat hook postrouting priority srcnat; }\n"
                                "  chain forward { type filter hook forward priority filter; }\n"
                                "  chain input {\n"
                                "    type filter hook input priority filter;\n" +
                                    std::string(speaks.pcp ? "" : "    udp dport 5351 @th,64,8 2 drop\n") +
                                "  }\n"
                                "}\n";
        FILE* pipe = ::popen(("ip netns exec " + router + " nft -f " + table.string() + " 2>&1").c_str(), "r");
        if (pipe == nullptr) return;
        char said[512];
        while (std::fgets(said, sizeof said, pipe) != nullptr) problem_ += said;
        if (::pclose(pipe) != 0) problem_ += "the gateway's table could not be made in " + router + "\n";
        if (!problem_.empty()) return;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<std::string> words{"miniupnpd", "-f", config.string(), "-d", "-P", (folder / "pid").string()};
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        {
            InsideNetns there(router);
            if (!there.entered() || ::posix_spawnp(&pid_, "miniupnpd", &actions, nullptr, argv.data(), environ) != 0)
                pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ < 0) {
            problem_ = "miniupnpd could not be started in " + router + " (scripts/setup installs it)";
            return;
        }
        // Its last word at the start, once every socket is open.
        if (!wait_log("Listening for NAT-PMP/PCP traffic on port 5351"))
            problem_ = "miniupnpd did not start listening:\n" + log();
    }
    ~GatewayChild() {
        if (pid_ <= 0 || ended()) return;
        ::kill(pid_, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    GatewayChild(const GatewayChild&) = delete;
    GatewayChild& operator=(const GatewayChild&) = delete;

    // Empty once the gateway listens; else what went wrong.
    const std::string& problem() const { return problem_; }
    std::string log() const {
        std::ifstream in(log_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // True once the log holds `text`, within `patience`.
    bool wait_log(const std::string& text, std::chrono::seconds patience = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + patience;
        while (log().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until || ended()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    // Whether the gateway has ended (and is reaped).
    bool ended() {
        if (!ended_ && ::waitpid(pid_, nullptr, WNOHANG) != 0) ended_ = true;
        return ended_;
    }

    std::filesystem::path log_;
    pid_t pid_ = -1;
    bool ended_ = false;
    std::string problem_;
};

}  // namespace tarnwick::testing
