// Frame updates in the real program, with catalogs of the test's own: a
// folder catalog and an index with its package served on loopback. The
// items are installed on the stopped profile as an install does it, the
// offers appear once the catalogs move on, an update keeps the frame's
// data, and a frame the person edited is never offered again. Then the
// program killed at each rename of an update (strace's fault injection)
// and every such rename made to fail: the frame folder stays whole with its
// data, and the next update goes through.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <openssl/evp.h>

#include "common/loopback_http.hpp"
#include "frames/catalogs.hpp"
#include "frames/fingerprint.hpp"
#include "frames/install.hpp"
#include "frames/manifest.hpp"
#include "frames/updates.hpp"
#include "owner_api.hpp"
#include "program_fixture.hpp"
#include "shell.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"
#include "vault/vault.hpp"

namespace tarnwick::testing::frame_updates_program_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_updates_key = "1313131313131313131313131313131313131313131313131313131313131313";

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return hex_encode(ByteView(digest, length));
}


class FrameUpd : public ProgramTest {
protected:
    FrameUpd() : ProgramTest(k_updates_key) {}

    fs::path catalog() const { return temp() / "catalog"; }
    fs::path library() const { return folder() / "frames"; }
    fs::path packages() const { return temp() / "packages"; }

    // The folder catalog's frame at `version`.
    void put_folder_frame(const std::string& version) const {
        spill(catalog() / "frames" / "notes" / "frame.json", R"({"name":"Notes","modified_at":")" + version + "\"}");
        spill(catalog() / "frames" / "notes" / "index.html", "<p>notes " + version + "</p>");
    }
    // The served index with the board's package at `version`.
    void put_served_frame(const std::string& version) {
        const fs::path made = packages() / version / "board";
        spill(made / "frame.json", R"({"name":"Board","modified_at":")" + version + "\"}");
        spill(made / "index.html", "<p>board " + version + "</p>");
        const fs::path tgz = packages() / (version + ".tgz");
        const std::string tar = "tar -C '" + (packages() / version).string() + "' -czf '" + tgz.string() + "' board";
        ASSERT_EQ(std::system(tar.c_str()), 0);
        const std::string bytes = slurp(tgz);
        server.put("/board-" + version + ".tgz", {200, bytes});
        const std::string index = R"({"catalog_id":"test","name":"Test","items":[{"id":"board","name":"Board","modified_at":")" +
                                  version + R"(","package_url":")" + server.url("/board-" + version + ".tgz") +
                                  R"(","package_sha256":")" + sha256_hex(bytes) + R"("}]})";
        server.put("/catalog.json", {200, index});
        // The program's copy of the index is fresh for a day: forgotten, it
        // reads the index again.
        library::cache_forget(folder(), index_url());
    }
    std::string index_url() const { return server.url("/catalog.json"); }
    // Where an update builds the new copy of notes.
    fs::path building() const { return library::staging_root(folder()) / "notes.updating"; }

    // The first start makes the profile; then, stopped, the two items are
    // installed and stamped as an install does, and the catalogs listed.
    void install_both() {
        auto first = start();
        stop(*first);
        put_folder_frame("2026-03-01");
        put_served_frame("2026-03-01");
        auto folders = library::folder_catalog(catalog());
        ASSERT_TRUE(folders && folders->items.size() == 1u);
        ASSERT_TRUE(library::install(folders->items[0], library() / "notes", library::Consent::unchecked(), folder()));
        ASSERT_TRUE(updates::stamp(library() / "notes", catalog().string(), "notes",
                                   updates::version_of(*folders->items[0].folder)));
        auto served = library::cached_catalog(folder(), index_url(), true);
        ASSERT_TRUE(served && served->items.size() == 1u) << (served ? "" : served.error().message);
        ASSERT_TRUE(library::install(served->items[0], library() / "board", library::Consent::unchecked(), folder()));
        ASSERT_TRUE(updates::stamp(library() / "board", index_url(), "board", served->items[0].modified_at));
        for (const char* id : {"notes", "board"}) {
            spill(library() / id / "data" / "kept.txt", std::string("the person's ") + id);
            spill(library() / id / "data" / "deep" / "b.bin", std::string(3000, id[0]));
        }
        auto vault = vault::Vault::open(folder());
        ASSERT_TRUE(vault);
        ASSERT_TRUE(vault->first->put_json("catalogs", std::vector<std::string>{catalog().string(), index_url()}));
    }

    void open_owner(Running& daemon) {
        base = web_base(daemon);
        ASSERT_FALSE(base.empty()) << daemon.out();
        token = owner_token(base, env());
        ASSERT_FALSE(token.empty());
    }
    std::string get(const std::string& path) {
        return curl("-H 'Authorization: Bearer " + token + "' '" + base + "/owner/api/" + path + "'");
    }
    std::string post(const std::string& path, const std::string& body) {
        return curl("-X POST -H 'Authorization: Bearer " + token + "' -H 'Content-Type: application/json' --data '" +
                    body + "' '" + base + "/owner/api/" + path + "'");
    }
    void expect_data(const std::string& id) const {
        EXPECT_EQ(slurp(library() / id / "data" / "kept.txt"), "the person's " + id) << id;
        EXPECT_EQ(slurp(library() / id / "data" / "deep" / "b.bin"), std::string(3000, id[0])) << id;
    }
    // The frame folder at one of its versions, whole, with its data.
    void expect_whole(const std::string& id, const std::string& page_a, const std::string& page_b) const {
        const std::string page = slurp(library() / id / "index.html");
        EXPECT_TRUE(page == page_a || page == page_b) << page;
        auto read = library::Manifest::load(library() / id);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->installed_hash, updates::fingerprint(library() / id));
        expect_data(id);
    }

    LoopbackHttp server;
    std::string base;
    std::string token;
};

TEST_F(FrameUpd, Offered) {
    install_both();
    auto daemon = start();
    open_owner(*daemon);
    EXPECT_EQ(get("updates"), "[] 200");

    put_folder_frame("2026-04-01");
    put_served_frame("2026-04-01");
    const std::string offers = get("updates");
    EXPECT_EQ(offers, R"([{"id":"board","name":"Board","source":")" + index_url() +
                          R"(","item":"board","have":"2026-03-01","offered":"2026-04-01","blocked":false},)"
                          R"({"id":"notes","name":"Notes","source":")" + catalog().string() +
                          R"(","item":"notes","have":"2026-03-01","offered":"2026-04-01","blocked":false}] 200)");

    // The waiting list names each offer that can be taken.
    const std::string waiting = get("waiting");
    EXPECT_NE(waiting.find(R"({"id":"board","kind":"update","name":"Board","when":)"), std::string::npos) << waiting;
    EXPECT_NE(waiting.find(R"({"id":"notes","kind":"update","name":"Notes","when":)"), std::string::npos) << waiting;

    const std::string updated = post("frames/update", R"({"id":"board"})");
    EXPECT_EQ(updated, R"({"id":"board","name":"Board","source":")" + index_url() +
                           R"(","item":"board","have":"2026-03-01","offered":"2026-04-01","blocked":false} 200)");
    EXPECT_TRUE(post("frames/update", R"({"id":" notes "})").ends_with(" 200"));
    for (const char* id : {"notes", "board"}) {
        SCOPED_TRACE(id);
        expect_data(id);
        EXPECT_EQ(slurp(library() / id / "index.html"), std::string("<p>") + id + " 2026-04-01</p>");
        auto read = library::Manifest::load(library() / id);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->catalog_version, "2026-04-01");
        EXPECT_EQ(read->installed_hash, updates::fingerprint(library() / id));
    }
    EXPECT_EQ(get("updates"), "[] 200");

    // Edited by the person, the frame is theirs from now on.
    spill(library() / "notes" / "index.html", "<p>my own notes</p>");
    put_folder_frame("2026-05-01");
    EXPECT_EQ(get("updates"), "[] 200");
    EXPECT_EQ(post("frames/update", R"({"id":"notes"})"), "notes has no update waiting 400");
    auto read = library::Manifest::load(library() / "notes");
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->modified_by_user);
    EXPECT_EQ(slurp(library() / "notes" / "index.html"), "<p>my own notes</p>");

    // Bodies that name no frame of the library.
    struct Case {
        std::string body, answer;
    };
    const Case cases[] = {
        {R"({})", "the body lacks the field `id` 422"},
        {R"({"id":5})", "the field `id` must be text 422"},
        {R"({"id":"../frames/board"})", R"("../frames/board" is not a frame's id 400)"},
        {R"({"id":"board/data"})", R"("board/data" is not a frame's id 400)"},
        {R"({"id":".."})", R"(".." is not a frame's id 400)"},
        {R"({"id":"bo\u0007ard"})", R"("bo\u{7}ard" is not a frame's id 400)"},
        {R"({"id":"board","consent":"all"})", ""},
    };
    for (const Case& c : cases) {
        const std::string answer = post("frames/update", c.body);
        if (c.answer.empty()) EXPECT_TRUE(answer.ends_with(" 422")) << c.body << ": " << answer;
        else EXPECT_EQ(answer, c.answer) << c.body;
    }
    expect_data("board");
    stop(*daemon);
}

// strace attached to the running program, faulting the update's renames of
// the frame folder, its data and its new copy alone (`-P`, which matches a
// rename by its first path only), the n-th of them.
class Straced {
public:
    // The update's renames: its data moved into the new copy, the frame set
    // aside, the new copy moved in.
    static constexpr int k_renames = 3;

    Straced(pid_t pid, const fs::path& frame, const fs::path& building, const std::string& fault, int n,
            const fs::path& log)
        : log_(log) {
        const std::string command = "strace -f -p " + std::to_string(pid) + " -o /dev/null -e trace=rename -P '" +
                                    frame.string() + "' -P '" + (frame / "data").string() + "' -P '" + building.string() +
                                    "' -e inject=rename:" + fault + ":when=" + std::to_string(n) + " > /dev/null 2> '" +
                                    log.string() + "' & echo $!";
        const std::string out = shell_output(command);
        pid_ = std::atoi(out.c_str());
        const auto until = std::chrono::steady_clock::now() + k_patience;
        while (slurp(log).find("attached") == std::string::npos && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~Straced() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // Detached before another is attached.
        const auto until = std::chrono::steady_clock::now() + k_patience;
        while (::kill(pid_, 0) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bool attached() const { return slurp(log_).find("attached") != std::string::npos; }

private:
    fs::path log_;
    pid_t pid_ = -1;
};

TEST_F(FrameUpd, Faulted) {
    if (std::system("command -v strace > /dev/null") != 0) GTEST_SKIP() << "strace is missing: scripts/setup installs it";
    install_both();
    const std::string version[] = {"2026-03-01", "2026-04-01", "2026-05-01", "2026-06-01", "2026-07-01"};
    const auto page = [](int i, const std::string* v) { return "<p>notes " + v[i] + "</p>"; };
    // Each round offers the next version; a round that ends without the
    // update leaves the frame at the last one taken.
    int taken = 0;
    for (int n = 1; n <= Straced::k_renames; ++n) {
        SCOPED_TRACE("killed at rename " + std::to_string(n));
        put_folder_frame(version[taken + 1]);
        {
            auto daemon = start();
            open_owner(*daemon);
            Straced strace(daemon->pid(), library() / "notes", building(), "signal=KILL", n, temp() / "strace.log");
            ASSERT_TRUE(strace.attached()) << slurp(temp() / "strace.log");
            const std::string answer = post("frames/update", R"({"id":"notes"})");
            EXPECT_FALSE(answer.ends_with(" 200")) << answer;
            EXPECT_EQ(daemon->wait_exit(), -1) << daemon->err();
        }
        auto daemon = start();
        expect_whole("notes", page(taken, version), page(taken + 1, version));
        open_owner(*daemon);
        ASSERT_TRUE(post("frames/update", R"({"id":"notes"})").ends_with(" 200"));
        ++taken;
        expect_whole("notes", page(taken, version), page(taken, version));
        EXPECT_TRUE(fs::is_empty(library::staging_root(folder())));
        stop(*daemon);
    }

    auto daemon = start();
    open_owner(*daemon);
    for (int n = 1; n <= Straced::k_renames; ++n) {
        SCOPED_TRACE("rename " + std::to_string(n) + " refused");
        put_folder_frame(version[taken + 1] + "-" + std::to_string(n));
        Straced strace(daemon->pid(), library() / "notes", building(), "error=EIO", n, temp() / ("eio" + std::to_string(n)));
        ASSERT_TRUE(strace.attached());
        const std::string answer = post("frames/update", R"({"id":"notes"})");
        EXPECT_TRUE(answer.ends_with(" 400")) << answer;
        EXPECT_NE(answer.find("Input/output error"), std::string::npos) << answer;
        expect_whole("notes", page(taken, version), page(taken, version));
    }
    stop(*daemon);
}

}  // namespace
}  // namespace tarnwick::testing::frame_updates_program_test
