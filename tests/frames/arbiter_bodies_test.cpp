// Answer bodies from a real Deno worker arrive byte for byte: every length
// modulo three, lengths around the worker core's 32 KiB encoding chunk,
// and every byte value.

#include <gtest/gtest.h>

#include <string>

#include "arbiter_util.hpp"
#include "frames/arbiter.hpp"
#include "temp_folder.hpp"
#include "util/json.hpp"

namespace tarnwick::arbiter::arbiter_bodies_test {
namespace {

namespace fs = std::filesystem;

// Answers "/<n>" with n bytes counting 0 to 255 over and over.
constexpr std::string_view k_bytes_frame = R"(
export default {
  fetch(request) {
    const n = Number(new URL(request.url).pathname.slice(1));
    const bytes = new Uint8Array(n);
    for (let i = 0; i < n; i++) bytes[i] = i % 256;
    return new Response(bytes, { headers: { "content-type": "application/octet-stream" } });
  },
};
)";

// Builds the bytes the frame above should answer with. The value wraps after 255, so index 256
// holds 0 again.
std::string counting(std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i % 256);
    return out;
}

TEST(ArbiterBodies, AnswersArriveByteForByte) {
    tarnwick::testing::TempFolder temp;
    const fs::path frame = temp.path() / "frame";
    tarnwick::testing::spill(frame / "frame.ts", k_bytes_frame);
    testing::Lines lines;
    testing::HandClock clock;
    Settings s;
    s.env = testing::env_of({{"TARNWICK1_DENO", TARNWICK_DENO}, {"TARNWICK1_ARBITER", TARNWICK_ARBITER_SCRIPT}});
    // The worker's environment is spelled out here, with Deno's own folder placed inside the
    // temporary one so that it goes away with the test.
    s.environment = {{"PATH", "/usr/bin:/bin"}, {"DENO_DIR", (temp.path() / "deno-dir").string()}};
    s.console = lines.console();
    s.timing = clock.timing();
    auto made = Arbiter::spawn(std::move(s));
    ASSERT_TRUE(made) << made.error().message;
    auto& arbiter = **made;
    // The code has to be started before a request can name it; both use the same code_key of the
    // frame's folder.
    const Outcome started = arbiter.call(json{{"type", "start"},
                                              {"code", code_key(frame)},
                                              {"dir", plain_path(frame)},
                                              {"root", plain_path(frame)},
                                              {"net", json::array()},
                                              {"entry", file_url(frame / "frame.ts")}});
    ASSERT_TRUE(started) << started.error();

    // 0 to 5 give each remainder by three twice, and 256 is the shortest length that holds every
    // byte value. 32767, 32768 and 32769 leave remainders 1, 2 and 0 around one chunk, and 98305
    // is three full chunks and one byte more.
    for (const std::size_t n : std::initializer_list<std::size_t>{0, 1, 2, 3, 4, 5, 256, 32767, 32768, 32769, 98305}) {
        // The length travels in the path: "/256" makes the frame cut off the slash and answer with
        // 256 bytes.
        const Outcome got = arbiter.call(json{{"type", "request"}, {"code", code_key(frame)}, {"frame", "sp/1"},
                                              {"method", "GET"}, {"path", "/" + std::to_string(n)},
                                              {"peer", json::object()}});
        ASSERT_TRUE(got) << n << ": " << got.error();
        EXPECT_EQ(got->ctype, "application/octet-stream") << n;
        EXPECT_EQ(got->body.size(), n);
        // Compared inside EXPECT_TRUE so that a mismatch prints the length and not up to 98305 raw
        // bytes.
        EXPECT_TRUE(got->body == counting(n)) << n;
    }
}

}  // namespace
}  // namespace tarnwick::arbiter::arbiter_bodies_test
