#pragma once
// What the benches at a real program's door share: a data root of their
// own, the peer transport's runtime on a thread, the program started again
// (untimed) before the next run's sign-ins would go past the door's live
// nonces, and the owner API of one start. A door spends one of a peer
// group's 64 live nonces on every sign-in (five minutes, kept in memory),
// and every client here is one peer group: loopback.
//
// Main thread only; every call blocks; a failure ends the bench.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "bench_util.hpp"
#include "peer/hello.hpp"
#include "peer/runtime.hpp"
#include "program_door.hpp"
#include "shell.hpp"

namespace tarnwick::bench {

inline constexpr std::size_t k_nonces = 64;

// An empty folder under the temporary folder for the bench `name` of this
// process.
inline std::filesystem::path fresh_root(const std::string& name) {
    const auto root = std::filesystem::temp_directory_path() / ("tarnwick-bench-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    return root;
}

// The peer transport runs on a thread of its own while this lives.
class PeerThread {
public:
    PeerThread() { peer::run_on(io_); }
    ~PeerThread() {
        peer::stop();
        work_.reset();
        io_.stop();
        runner_.join();
    }
    PeerThread(const PeerThread&) = delete;
    PeerThread& operator=(const PeerThread&) = delete;

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
    std::thread runner_{[this] { io_.run(); }};
};

// One program serving `home` on `root`, and the sign-ins spent at its door
// since it started.
class DoorRuns {
public:
    DoorRuns(std::filesystem::path root, std::string vault_key, const Home& home, bool tiny)
        : root_(std::move(root)), key_(std::move(vault_key)), home_(home), tiny_(tiny) {
        program_ = start(root_, key_);
        way_ = way_to(profile_of(root_), home_);
    }
    ~DoorRuns() {
        if (program_) stop(*program_);
    }

    // Room for `sign_ins` more at the door: when they would go past its
    // nonces, the program is started again and `opener` signs in once, so
    // that the connection held to the stopped program is found dead before
    // anything is timed. True when it was started again.
    bool room_for(std::size_t sign_ins, const peer::Signer& opener) {
        const bool again = spent_ + sign_ins > k_nonces - 4;
        if (again) {
            stop(*program_);
            program_ = start(root_, key_);
            way_ = way_to(profile_of(root_), home_);
            spent_ = 0;
            for (int tries = 0; tries < 3; ++tries, ++spent_)
                if (peer::sign_in(way_, home_.address, *home_.cap, opener)) break;
            // The start's own work (the hardware record, the own rows it
            // writes) goes on after the banner; the side that runs first
            // after a restart would pay for it.
            std::this_thread::sleep_for(std::chrono::seconds(tiny_ ? 0 : 3));
        }
        spent_ += sign_ins;
        return again;
    }
    const std::string& way() const { return way_; }
    testing::Running& program() { return *program_; }
    // Stops the program for good (its profile may then be written).
    void end() {
        if (program_) stop(*program_);
        program_.reset();
    }

private:
    std::filesystem::path root_;
    std::string key_;
    Home home_;
    bool tiny_;
    std::unique_ptr<testing::Running> program_;
    std::string way_;
    std::size_t spent_ = 0;
};

// The owner API of one start of the program: its base and a bearer token
// from an owner code the program's `code` command minted.
struct OwnerApi {
    std::string base, token;
    std::uint16_t port = 0;

    static OwnerApi of(testing::Running& program, const std::filesystem::path& root, const std::string& vault_key) {
        OwnerApi api;
        std::smatch m;
        const std::string out = program.out();
        if (!std::regex_search(out, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)  \\(recorded")))
            die("the banner names no web address");
        api.port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
        api.base = "http://127.0.0.1:" + m[1].str();
        const testing::Ran code = testing::run({"code"}, env_of(root, vault_key));
        if (code.status != 0) die("tarnwick code: " + code.err);
        const std::string answer = testing::curl("-X POST -H 'Content-Type: application/json' --data '{\"code\":\"" +
                                                 code.out.substr(0, code.out.find('\n')) + "\"}' " + api.base +
                                                 "/owner/api/session");
        if (!std::regex_search(answer, m, std::regex("^\\{\"token\":\"([0-9a-f]{64})\"\\} 200$")))
            die("owner sign-in: " + answer);
        api.token = m[1].str();
        return api;
    }
};

}  // namespace tarnwick::bench
