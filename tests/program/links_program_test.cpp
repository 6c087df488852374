// Two real programs keeping one space, and the folder A's `serve` linked
// in: a symbolic link inside it reaches nothing outside the space for
// another device, A's own device writes into the folder it linked in, no
// answer names a place on A's disk and a part past the end is empty, and
// uploads B leaves unfinished are bounded and swept.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "model/space_folders.hpp"
#include "store/staged_room.hpp"
#include "two_daemons.hpp"
#include "util/blake3.hpp"
#include "util/bytes.hpp"

namespace tarnwick::testing::links_program_test {
namespace {

namespace fs = std::filesystem;
using Answer = std::pair<std::uint16_t, std::string>;

std::string hash_of(std::string_view text) { return blake3_hex(as_bytes(text)); }

// Every regular file below a folder.
std::vector<fs::path> files_below(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) out.push_back(it->path());
    return out;
}

class LinksProgram : public TwoDaemons {
protected:
    void SetUp() override {
        TwoDaemons::SetUp();
        outside = temp() / "outside";
        fs::create_directories(outside);
        spill(outside / "secret.txt", "secret");
        ASSERT_NO_FATAL_FAILURE(pair());
        for (const auto& [folder, record] : space::all(a.folder()))
            if (record.index == a_index) space_at = folder;
        ASSERT_FALSE(space_at.empty());
        spill(shared / "b.txt", "0123456789");
        ASSERT_NO_FATAL_FAILURE(start(a));
        ASSERT_NO_FATAL_FAILURE(start(b));
        peer::run_on(client.io);
        sign_in_both();
    }
    void sign_in_both() {
        as_a = sign_in(a, a);
        as_b = sign_in(a, b);
        ASSERT_FALSE(as_a.empty());
        ASSERT_FALSE(as_b.empty());
    }
    Answer at_a(const std::string& line, const std::string& session, std::string_view body = {}) {
        return ask(a, line + " s:" + session, body);
    }
    // Where A stages what B uploads.
    fs::path b_staged(std::string_view content) const {
        return *store::sync::writer_staging(space_at, "member:" + b.person, hash_of(content));
    }
    // No answer names a place on either computer.
    void names_no_local_path(const Answer& answer, const std::string& line) const {
        for (const fs::path& place : {a.data, b.data, shared, outside, temp()})
            EXPECT_EQ(answer.second.find(place.string()), std::string::npos) << line << ": " << answer.second;
    }

    fs::path outside;   // a folder outside the space and both data roots
    fs::path space_at;  // A's folder of the space
    std::string as_a, as_b;
};

TEST_F(LinksProgram, ALinkInTheFolderReachesNothingOutsideTheSpace) {
    fs::create_symlink(outside / "secret.txt", shared / "leak.txt");
    fs::create_directory_symlink(a.data, shared / "data");
    fs::create_directory_symlink(outside, shared / "out");
    const std::string profile = "Shared/data/accounts/default/profile.json";
    ASSERT_TRUE(fs::exists(a.data / "accounts" / "default" / "profile.json"));
    const std::string lines[] = {
        "GET /files/Shared/leak.txt", "GET /files/Shared/leak.txt?at=0&len=6", "GET /files/Shared/out/secret.txt",
        "GET /files/" + profile,      "GET /files/" + profile + "?at=0&len=100",
    };
    for (const auto& line : lines)
        for (const auto& who : {as_b, as_a}) EXPECT_EQ(at_a(line, who), Answer(404, "not found")) << line;
    EXPECT_EQ(at_a("GET /files/Shared/b.txt", as_b), Answer(200, "0123456789"));

    const auto [status, listing] = at_a("TREE Shared", as_b);
    ASSERT_EQ(status, 200) << listing;
    EXPECT_NE(listing.find("\"b.txt\""), std::string::npos) << listing;
    for (const std::string name : {"leak.txt", "data", "out"})
        EXPECT_EQ(listing.find("\"" + name + "\""), std::string::npos) << listing;
    for (const std::string folder : {"Shared/data", "Shared/out"})
        EXPECT_EQ(at_a("TREE " + folder, as_b), Answer(404, "not found")) << folder;
    EXPECT_EQ(slurp(outside / "secret.txt"), "secret");
}

TEST_F(LinksProgram, TheKeepersOwnDeviceWritesIntoTheFolderItLinkedIn) {
    EXPECT_EQ(at_a("PUT /files/Shared/note.txt", as_a, "from my phone").first, 200);
    EXPECT_EQ(at_a("PUT /files/Shared/new/deeper/n.txt", as_a, "deep").first, 200);
    const std::string whole = "in two parts";
    const std::string part = "PUT.PART /files/Shared/up.txt?n=12&h=" + hash_of(whole) + "&at=";
    EXPECT_EQ(at_a(part + "0", as_a, "in two"), Answer(202, R"({"have":6})"));
    EXPECT_EQ(at_a(part + "6", as_a, " parts").first, 200);
    EXPECT_EQ(slurp(shared / "note.txt"), "from my phone");
    EXPECT_EQ(slurp(shared / "new" / "deeper" / "n.txt"), "deep");
    EXPECT_EQ(slurp(shared / "up.txt"), whole);
    EXPECT_TRUE(files_below(space_at / "_meta" / "sync" / "parts").empty());
    // A collaborator changes nothing the keeper linked in.
    EXPECT_EQ(at_a("PUT /files/Shared/b.txt", as_b, "theirs"),
              Answer(403, "only the person who linked this in changes it"));
    EXPECT_EQ(slurp(shared / "b.txt"), "0123456789");
}

TEST_F(LinksProgram, AnswersNameNoLocalPathAndAPartPastTheEndIsEmpty) {
    const std::pair<std::string, std::string> parts[] = {
        {"0", "0123"},
        {"10", ""},
        {"11", ""},
        {"4611686018427387904", ""},   // 2^62
        {"9223372036854775808", ""},   // 2^63
        {"18446744073709551615", ""},  // 2^64 - 1
    };
    for (const auto& [at, want] : parts)
        EXPECT_EQ(at_a("GET /files/Shared/b.txt?at=" + at + "&len=4", as_b), Answer(200, want)) << at;

    // Refusals that come from A's disk: a file where a folder would be, in
    // the folder A linked in.
    const std::string h = hash_of("x");
    const std::string refused[] = {"PUT /files/Shared/b.txt/x.txt",
                                   "PUT.PART /files/Shared/b.txt/x.txt?at=0&n=1&h=" + h};
    for (const auto& line : refused) {
        const Answer answer = at_a(line, as_a, "x");
        EXPECT_EQ(answer.first, 400) << line << ": " << answer.second;
        names_no_local_path(answer, line);
    }
    EXPECT_EQ(at_a("PUT /files/Shared/b.txt/x.txt", as_a, "x").second, "Shared/b.txt is not a plain folder");
    EXPECT_TRUE(files_below(space_at / "_meta" / "sync" / "parts").empty());
}

TEST_F(LinksProgram, UnfinishedUploadsAreBoundedAndSweptAfterADay) {
    // Two uploads B leaves unfinished; one of them untouched for a day.
    const std::string left = "left behind", going = "going on";
    EXPECT_EQ(at_a("PUT.PART /files/left.txt?at=0&n=11&h=" + hash_of(left), as_b, "left"),
              Answer(202, R"({"have":4})"));
    EXPECT_EQ(at_a("PUT.PART /files/going.txt?at=0&n=8&h=" + hash_of(going), as_b, "going"),
              Answer(202, R"({"have":5})"));
    ASSERT_TRUE(fs::exists(b_staged(left)));
    ASSERT_TRUE(fs::exists(b_staged(going)));
    const auto day_ago = fs::last_write_time(b_staged(left)) - std::chrono::hours(24) - std::chrono::minutes(1);
    fs::last_write_time(b_staged(left), day_ago);
    stop(a);
    ASSERT_NO_FATAL_FAILURE(start(a));  // the sweep runs at start
    // The connection to the program that stopped is let go, not waited out.
    peer::stop();
    peer::run_on(client.io);
    sign_in_both();
    EXPECT_FALSE(fs::exists(b_staged(left)));
    ASSERT_TRUE(fs::exists(b_staged(going)));
    EXPECT_EQ(at_a("PUT.PART /files/going.txt?at=8&n=8&h=" + hash_of(going), as_b), Answer(202, R"({"have":5})"));
    EXPECT_EQ(at_a("PUT.PART /files/going.txt?at=5&n=8&h=" + hash_of(going), as_b, " on").first, 200);
    EXPECT_EQ(slurp(space_at / "going.txt"), going);

    // B already holds all but 10 bytes of its share staged (a sparse file):
    // an upload of 10 fits, a second one beside it does not until the first
    // is placed.
    const fs::path held = b_staged("held");
    fs::create_directories(held.parent_path());
    spill(held, "");
    fs::resize_file(held, store::sync::k_staged_per_writer - 10);
    const std::string ten = "0123456789", other = "abcdefghij";
    EXPECT_EQ(at_a("PUT.PART /files/ten.txt?at=0&n=10&h=" + hash_of(ten), as_b, "01234"),
              Answer(202, R"({"have":5})"));
    const std::string second = "PUT.PART /files/other.txt?at=0&n=10&h=" + hash_of(other);
    const Answer full = at_a(second, as_b, "abcde");
    EXPECT_EQ(full, Answer(413, "your unfinished uploads here would pass 64 GiB: let one finish before starting "
                                "another"));
    EXPECT_FALSE(fs::exists(b_staged(other)));
    EXPECT_EQ(at_a("PUT.PART /files/ten.txt?at=5&n=10&h=" + hash_of(ten), as_b, "56789").first, 200);
    EXPECT_EQ(at_a(second, as_b, "abcde"), Answer(202, R"({"have":5})"));
}

}  // namespace
}  // namespace tarnwick::testing
