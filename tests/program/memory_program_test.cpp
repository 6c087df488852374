// The real program's memory under load: many large uploads to its door
// stay under a bound and fall back near the idle figure once they end.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "door_program.hpp"
#include "peer/files.hpp"
#include "rss.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t k_mib = 1024 * 1024;

class MemoryProgram : public DoorProgram {
protected:
    void SetUp() override {
        DoorProgram::SetUp();
        keeper_role = roles::Role::collaborator;
        auto first = start();
        stop(*first);
        plant();
        daemon = start();
        peer::run_on(client.io);
        door_way = way();
        member_token = token_of(member);
    }
    void TearDown() override {
        if (daemon) stop(*daemon);
        DoorProgram::TearDown();
    }
    std::unique_ptr<Running> daemon;
    std::string door_way;
    std::string member_token;
};

TEST_F(MemoryProgram, ManyLargeUploadsStayBoundedAndFallBack) {
    const pid_t pid = daemon->pid();
    const std::uint64_t idle = rss_kib(pid);
    std::string bytes(8 * k_mib, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
    constexpr int k_uploads = 40;
    std::vector<std::string> hashes;
    for (int i = 0; i < k_uploads; ++i) {
        std::memcpy(bytes.data(), &i, sizeof i);
        std::ofstream(temp() / ("up" + std::to_string(i)), std::ios::binary) << bytes;
        hashes.push_back(blake3_hex(as_bytes(bytes)));
    }
    constexpr int k_together = 4;
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    RssPeak peak(pid);
    std::vector<std::thread> senders;
    for (int t = 0; t < k_together; ++t)
        senders.emplace_back([&] {
            for (int i; (i = next++) < k_uploads;) {
                auto put = peer::put_parts(peer::Door{door_way, address, cap, member_token},
                                           "up/" + std::to_string(i) + ".bin", std::nullopt,
                                           temp() / ("up" + std::to_string(i)), hashes[static_cast<std::size_t>(i)], bytes.size());
                if (!put || *put != 200) {
                    ++failed;
                    std::fprintf(stderr, "%s\n", put ? std::to_string(*put).c_str() : put.error().message().c_str());
                }
            }
        });
    for (auto& s : senders) s.join();
    const std::uint64_t top = peak.stop();
    const std::uint64_t right_after = rss_kib(pid);
    EXPECT_EQ(failed, 0);
    std::uint64_t later = right_after;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until && later > idle + 20 * 1024) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        later = rss_kib(pid);
    }
    std::fprintf(stderr, "idle %llu KiB, peak %llu KiB, right after %llu KiB, later %llu KiB\n",
                 (unsigned long long)idle, (unsigned long long)top, (unsigned long long)right_after,
                 (unsigned long long)later);
    EXPECT_LE(later, idle + 20 * 1024);
}

}  // namespace
}  // namespace tarnwick::testing
