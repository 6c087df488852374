#pragma once
// Two persons' real programs, each with a public profile, asked at their
// homes' doors: the first run of a side with its home read, work on a
// stopped side's profile through the daemon's own writers, and a signed-in
// request at a home door as any person.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/published/published.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/tap.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing {

class HomesProgram : public TwoDaemons {
protected:
    using Answer = std::pair<std::uint16_t, std::string>;

    struct Home {
        std::string address;
        std::string link;
        std::optional<hail::CapabilityKey> key;
    };

    // Runs `work` over the stopped side's profile, as its program would.
    void on_side(Side& side, const std::function<void(daemon::Daemon&)>& work) {
        ASSERT_FALSE(side.running);
        auto d = daemon::Daemon::make(side.folder(), daemon::ListenAddress{}, daemon::Reaches{{relay.url()}, {}});
        ASSERT_TRUE(d) << d.error().message;
        work(**d);
    }
    // First run of a side: its profile and home; then its public profile
    // switched on with the program's own writer, and its home read.
    void make(Side& side, Home& home) {
        ASSERT_NO_FATAL_FAILURE(start(side));
        stop(side);
        two_profiles::Profile read;
        ASSERT_EQ(two_profiles::read_profile(side.folder(), false, read), "") << side.name;
        side.person_key = read.person_key;
        side.person = read.person;
        side.pin = read.pin;
        on_side(side, [&](daemon::Daemon& d) {
            ASSERT_TRUE(daemon::set_public_profile(d, true));
            const auto link = daemon::home_link(d);
            ASSERT_TRUE(link);
            home.address = link->first;
            home.link = link->first + ":" + link->second;
            auto keys = boot::read_home_link(home.link);
            ASSERT_TRUE(keys) << keys.error().message;
            home.key = keys->door_key;
        });
    }
    std::string home_way(const Side& side, const Home& home) const {
        return "wt://127.0.0.1:" + std::to_string(door_port(side)) + "/" + home.address + "#" +
               base64url_encode(side.pin);
    }
    // Signs in at the side's home door as the person `did` with `key`; the
    // session token, empty when refused.
    std::string sign_in_as(const Side& at, const Home& home, const std::string& did, const hail::SigningKey& key) {
        auto token = peer::sign_in(home_way(at, home), home.address, *home.key, peer::Signer{did, std::nullopt, key});
        EXPECT_TRUE(token) << (token ? "" : token.error().message()) << " " << (at.running ? at.running->err() : "");
        return token ? *token : std::string();
    }
    std::string sign_in_home(const Side& at, const Home& home, const Side& as) {
        return sign_in_as(at, home, as.person, *as.person_key);
    }
    Answer ask_home(const Side& at, const Home& home, const std::string& line, std::string_view body = {}) {
        auto reply = peer::wt::request(home_way(at, home), home.address, *home.key, line, body);
        if (!reply) return {0, reply.error().message()};
        return {reply->status, reply->body};
    }
    // Whether any regular file under `root` holds `text` (its path, else empty).
    static std::string file_holding(const std::filesystem::path& root, std::string_view text) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (bytes.find(text) != std::string::npos) return entry.path().string();
        }
        return {};
    }
    bool wait_for(const std::function<bool()>& done) const {
        const auto until = std::chrono::steady_clock::now() + k_patience;
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    }

};

}  // namespace tarnwick::testing
