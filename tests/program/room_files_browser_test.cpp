// A space's files in the control room of real programs, in headless
// Chromium: an upload that shows its bytes sent of the total, a pick over
// the upload limit refused before anything is sent, a file opened and
// downloaded with its bytes intact, renamed, moved into a folder, deleted
// behind a confirmation (dismissed first), and the same space on the
// computer of someone who joined it as a viewer, who is offered none of
// the changes. Each state is kept as a screenshot under the build folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chromium.hpp"
#include "owner_api.hpp"
#include "running.hpp"
#include "temp_folder.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing::room_files_browser_test {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t k_upload_most = 64ull * 1024 * 1024;

// A owns "Shared" and runs; B keeps a copy of it as a viewer and runs too.
class RoomFiles : public TwoDaemons {
protected:
    void SetUp() override {
        TwoDaemons::SetUp();
        if (const auto missing = browser_missing()) GTEST_SKIP() << *missing;
    }
};

// `size` bytes that are not all alike, so a byte out of place shows.
void write_pattern(const fs::path& file, std::size_t size) {
    std::string bytes(size, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xff);
    }
    std::ofstream(file, std::ios::binary) << bytes;
}

TEST_F(RoomFiles, UploadOpenRenameMoveDeleteAndAViewersRoom) {
    ASSERT_NO_FATAL_FAILURE(pair(roles::Role::viewer));
    // What B's copy holds on its own disk, for its room to list.
    ASSERT_FALSE(copy.empty());
    std::ofstream(copy / "kept.txt") << "kept on B";
    ASSERT_NO_FATAL_FAILURE(start(a));
    ASSERT_NO_FATAL_FAILURE(start(b));
    const std::string a_base = web_base(*a.running);
    const std::string b_base = web_base(*b.running);
    ASSERT_FALSE(a_base.empty()) << a.running->out();
    ASSERT_FALSE(b_base.empty()) << b.running->out();

    const fs::path picks = temp() / "picks";
    fs::create_directories(picks);
    write_pattern(picks / "slow.bin", 12 * 1024 * 1024);
    std::ofstream(picks / "notes.txt") << "notes for the week\n";
    std::ofstream(picks / "page.html") << "<script>document.title = 'ran'</script>";
    std::ofstream(picks / "tiny.txt") << "tiny";
    // One byte over the limit, made sparse: nothing is read of it.
    std::ofstream(picks / "big.bin").close();
    fs::resize_file(picks / "big.bin", k_upload_most + 1);
    const fs::path shots = fs::path(TARNWICK_BINARY_DIR) / "screenshots";
    fs::create_directories(shots);

    const auto ran = run_browser(source_root() / "tests/program/browser/room_files.cjs",
                                 {a_base.substr(a_base.rfind(':') + 1), one_time_code(env(a)),
                                  b_base.substr(b_base.rfind(':') + 1), one_time_code(env(b)), address, picks.string(),
                                  shots.string()});
    if (ran.skip) GTEST_SKIP() << *ran.skip;
    const std::string& output = ran.output;
    const json& r = ran.result;
    ASSERT_TRUE(r.is_object()) << output;
    ASSERT_FALSE(r.contains("error")) << output;

    // The limit is told before the pick.
    EXPECT_EQ(r["limit_shown"], "Up to 64 MiB each") << output;

    // Refusals in a person's words, no place on disk among them; a sentence
    // the room does not know is shown as the daemon said it.
    EXPECT_EQ(r["words"], json::parse(R"([
        "There is already something called box/a.txt there.",
        "It is not there any more: it may have been moved or deleted on another computer.",
        "You can look at this space, not change it.",
        "A name cannot hold a slash or start with a dot.",
        "A folder cannot go inside itself.",
        "It is larger than 64 MiB, the most one upload takes.",
        "a sentence the room does not know"])")) << output;

    // Progress: bytes sent of the total, never more, never back, ending at
    // the whole file, with the file in the space byte for byte.
    const auto total = fs::file_size(picks / "slow.bin");
    const json& seen = r["progress"];
    ASSERT_FALSE(seen.empty()) << output;
    std::uint64_t last = 0;
    for (const json& step : seen) {
        EXPECT_EQ(step["total"].get<std::uint64_t>(), total) << step.dump();
        EXPECT_GE(step["sent"].get<std::uint64_t>(), last) << seen.dump();
        EXPECT_LE(step["sent"].get<std::uint64_t>(), total) << step.dump();
        last = step["sent"].get<std::uint64_t>();
    }
    EXPECT_EQ(last, total) << seen.dump();
    EXPECT_TRUE(r["midway"]["words"].get<std::string>().starts_with("Uploading slow.bin and 2 more: ")) << output;
    EXPECT_NE(r["midway"]["words"].get<std::string>().find(" of 13 MB"), std::string::npos) << output;
    const fs::path space_folder = owned_folder();
    ASSERT_FALSE(space_folder.empty());
    for (const char* name : {"slow.bin", "page.html"})
        EXPECT_EQ(slurp(space_folder / name), slurp(picks / name)) << name;

    // Over the limit: refused by name before anything is sent; the small
    // file picked with it goes.
    EXPECT_EQ(r["big"]["said"], "big.bin is larger than 64 MiB, the most one upload takes.") << output;
    EXPECT_EQ(r["big"]["puts"], json::array({"tiny.txt"})) << output;
    EXPECT_FALSE(fs::exists(space_folder / "big.bin"));

    // Opened in a tab as text; a page is offered only as a download, so it
    // never runs on the room's origin; downloads keep every byte.
    EXPECT_EQ(r["opened"]["text"], "notes for the week\n") << output;
    EXPECT_EQ(r["page_acts"], json::array({"download", "try", "rename", "move", "delete"})) << output;
    EXPECT_EQ(r["downloaded"]["name"], "slow.bin") << output;
    EXPECT_EQ(r["downloaded"]["same"], true) << output;
    EXPECT_EQ(r["downloaded_page"]["same"], true) << output;

    // Renamed, a refusal in words, then moved into a folder.
    EXPECT_EQ(r["renamed"], true) << output;
    EXPECT_FALSE(fs::exists(space_folder / "notes.txt"));
    EXPECT_EQ(r["rename_refused"], "week.txt was not renamed: There is already something called box there.") << output;
    EXPECT_EQ(r["moved"]["top"], false) << output;
    EXPECT_EQ(r["moved"]["in_box"], true) << output;
    EXPECT_FALSE(fs::exists(space_folder / "week.txt"));
    EXPECT_EQ(slurp(space_folder / "box" / "week.txt"), "notes for the week\n");

    // Deleted only once the confirm is accepted.
    EXPECT_EQ(r["delete_asked"], "Delete tiny.txt?") << output;
    EXPECT_EQ(r["kept_after_cancel"], true) << output;
    EXPECT_EQ(r["gone_after_ok"], true) << output;
    EXPECT_FALSE(fs::exists(space_folder / "tiny.txt"));

    // The viewer's room: files listed, downloadable and tried on a copy,
    // nothing to change.
    const json& rows = r["viewer"]["rows"];
    EXPECT_NE(std::find(rows.begin(), rows.end(), "kept.txt"), rows.end()) << output;
    EXPECT_EQ(r["viewer"]["upload"], false) << output;
    EXPECT_EQ(r["viewer"]["acts"], json::array({"open", "download", "try"})) << output;
    for (const json& each : r["viewer"]["all_acts"])
        EXPECT_TRUE(each == "open" || each == "download" || each == "try") << output;
    EXPECT_EQ(r["viewer"]["words"], "You can open and download files here, not add or change them.") << output;

    EXPECT_EQ(r["phone_overflow"], false) << output;
    EXPECT_EQ(r["csp"], json::array()) << output;
    EXPECT_EQ(r["page_errors"], json::array()) << output;
    for (const char* name : {"uploading", "refused", "level", "rename", "moved", "delete", "phone", "viewer"})
        EXPECT_TRUE(fs::exists(shots / ("room-files-" + std::string(name) + ".png"))) << name;
}

}  // namespace
}  // namespace tarnwick::testing::room_files_browser_test
