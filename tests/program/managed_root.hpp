#pragma once
// A managed root of the test's own, as an administrator lays it out (the
// running version under app/, the profile's link under run/), and an update
// server on loopback that offers version 1.2.0 as a stand-in bundle signed
// with Debian's minisign (release_fixture.hpp); the daemon or the `update`
// command run with the root and the server in their environment.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "loopback_http.hpp"
#include "program_fixture.hpp"
#include "release/release_fixture.hpp"
#include "shell.hpp"
#include "tarnwick/version.hpp"

namespace tarnwick::testing {

inline constexpr const char* k_offered = "1.2.0";

class ManagedRootTest : public ProgramTest {
protected:
    explicit ManagedRootTest(const char* vault_key) : ProgramTest(vault_key) {}

    void SetUp() override {
        lay_version(root(), k_version, TARNWICK_PROGRAM);
        std::filesystem::create_directories(root() / "run");
        std::filesystem::create_symlink(std::string("../app/") + k_version, root() / "run" / "default");
        old_program = slurp(old_path());
        offer(bundle_bytes({k_offered, TARNWICK_PROGRAM}));
    }

    std::filesystem::path root() const { return temp() / "managed"; }
    std::filesystem::path old_path() const { return root() / "app" / k_version / "usr" / "bin" / "tarnwick"; }
    std::filesystem::path through() const { return root() / "run" / "default" / "usr" / "bin" / "tarnwick"; }
    std::string link() const {
        std::error_code ec;
        return std::filesystem::read_symlink(root() / "run" / "default", ec).string();
    }
    std::vector<std::string> temporaries() const {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(root() / "app"))
            if (e.path().filename().string().starts_with(".tmp-")) found.push_back(e.path().filename().string());
        return found;
    }

    // The manifest offers `bytes` as the release, signed unless `signature` is given.
    void offer(const std::string& bytes, std::optional<std::string> signature = std::nullopt, std::size_t pad = 0,
               std::optional<std::size_t> declared = std::nullopt) {
        server.put("/release", {200, bytes, pad, declared});
        server.otherwise({200, manifest_of(k_offered, server.url("/release"), signature.value_or(signer.sign(bytes)))});
    }

    // The environment of a managed daemon or of the administrator's command;
    // `keyed`: test mode and the test's key to check releases with.
    Environment managed_env(bool keyed = true) const {
        Environment e = env();
        e["TARNWICK1_MANAGED"] = root().string();
        e["TARNWICK1_UPDATES_URL"] = server.url("/");
        e["TARNWICK1_UPDATE_CHECK"] = std::nullopt;
        e["TARNWICK1_AUTO_UPDATE"] = std::nullopt;
        e["TARNWICK1_TEST_MODE"] = keyed ? std::optional<std::string>("1") : std::nullopt;
        e["TARNWICK1_RELEASE_KEY"] = keyed ? std::optional<std::string>(signer.key()) : std::nullopt;
        return e;
    }
    // What starts through the link says its version.
    std::string through_link() const { return shell_output(through().string() + " --version"); }

    // A managed daemon of this profile, as the service manager starts it:
    // through the profile's link unless `program` names another.
    std::unique_ptr<Running> start_managed(const Environment& environment, const std::string& program = TARNWICK_PROGRAM) {
        auto daemon = std::make_unique<Running>(std::vector<std::string>{}, environment, false, program);
        EXPECT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        return daemon;
    }
    std::unique_ptr<Running> start_managed() { return start_managed(managed_env(false)); }
    // A managed profile hands no closing records to a child: its end is its own.
    static void stop_managed(Running& daemon) {
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait_exit(), 0) << daemon.err();
    }
    std::string port() const {
        std::smatch m;
        const std::string instance = slurp(folder() / "instance.json");
        if (!std::regex_search(instance, m, std::regex("\"port\":([0-9]+)"))) return "0";
        return m[1].str();
    }
    std::string healthz() const { return curl("http://127.0.0.1:" + port() + "/healthz"); }

    LoopbackHttp server;
    Signer signer{temp() / "signer"};
    std::string old_program;
};

}  // namespace tarnwick::testing
