// The owner's storage share, log and reveal routes of the real program,
// asked with curl: the view, shares in and out of range, the log without a
// log file and with one, and paths that may or may not be shown (a
// stand-in xdg-open first on the program's search path records what is
// opened, and no session bus answers).

#include <gtest/gtest.h>

#include <fstream>

#include "eventually.hpp"
#include "owner_api.hpp"
#include "running.hpp"
#include "shell.hpp"
#include "temp_folder.hpp"
#include "util/json.hpp"

namespace tarnwick::testing::storage_routes_program_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_key = "0505050505050505050505050505050505050505050505050505050505050505";

// A status of 0 means none could be read, so it matches no code the tests expect.
struct Answer {
    std::string body;
    int status = 0;
};
// Cuts at the last space, because a body may hold spaces itself: "no such thing 400" gives the
// body "no such thing" and the status 400. Text without a space becomes the body whole.
Answer split(const std::string& answer) {
    const auto space = answer.rfind(' ');
    if (space == std::string::npos) return {answer, 0};
    return {answer.substr(0, space), std::atoi(answer.c_str() + space + 1)};
}

class StorageRoutes : public TempFolderTest {
protected:
    void SetUp() override {
        if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
        fs::create_directories(temp() / "bin");
        const fs::path stub = temp() / "bin" / "xdg-open";
        // The stream is a temporary, closed at the end of this statement, so the script is
        // complete before it is made executable. It appends one line per call, which lets a test
        // compare the whole record.
        std::ofstream(stub) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened().string() << "'\n";
        fs::permissions(stub, fs::perms::owner_all);
        daemon = std::make_unique<Running>(std::vector<std::string>{}, env());
        ASSERT_TRUE(daemon->wait_out("\n  lookups  : ")) << daemon->out() << daemon->err();
        const std::string at = web_base(*daemon);
        ASSERT_FALSE(at.empty()) << daemon->out();
        base = at + "/owner/api/";
        const std::string token = owner_token(at, env());
        ASSERT_FALSE(token.empty());
        // The trailing space matters: callers join the next option or the URL straight on. In the
        // same way base ends in a slash, so that a route's name can follow it.
        auth = "-H 'Authorization: Bearer " + token + "' ";
        const json spaces = json::parse(split(curl(auth + base + "spaces")).body);
        home = spaces.at(0).at("dir").get<std::string>();
    }
    Environment env() const {
        Environment out = owner_env(temp() / "d", k_key);
        // The stub's folder goes first so that it wins over an installed xdg-open; the rest of the
        // path stays for other tools. Nothing here creates the no-bus socket, so a connection to
        // it fails.
        out["PATH"] = (temp() / "bin").string() + ":" + std::getenv("PATH");
        out["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (temp() / "no-bus").string();
        return out;
    }
    fs::path opened() const { return temp() / "opened"; }
    // Two levels above the home: a home of /p/x/y gives /p. A trailing slash on the home would
    // make this one level short.
    fs::path profile() const { return home.parent_path().parent_path(); }
    // The body travels by file, so its quotes never meet the shell and a body of 1 MiB does not
    // have to fit in a command argument. With --data-binary curl sends the bytes unchanged.
    Answer send(const std::string& how, const std::string& path, const std::string& body_file) {
        return split(curl(auth + "-X " + how + " -H 'Content-Type: application/json' --data-binary @'" + body_file +
                          "' '" + base + path + "'"));
    }
    Answer send_json(const std::string& how, const std::string& path, const std::string& body) {
        const fs::path file = temp() / "body.json";
        std::ofstream(file, std::ios::binary) << body;
        return send(how, path, file.string());
    }

    std::unique_ptr<Running> daemon;
    std::string base;
    std::string auth;
    fs::path home;
};

TEST_F(StorageRoutes, TheShareInAndOutOfRange) {
    const Answer view = split(curl(auth + base + "storage"));
    ASSERT_EQ(view.status, 200) << view.body;
    const json got = json::parse(view.body);
    EXPECT_EQ(got["pct"], 4);
    EXPECT_EQ(got["default_pct"], 4);
    EXPECT_EQ(got["unsynced"], json::array());
    // The division comes first and rounds down: a disk of 1050 would give 4 * 10 = 40, not 42.
    EXPECT_EQ(got["limit"].get<std::uint64_t>(), 4 * (got["disk"].get<std::uint64_t>() / 100));
    EXPECT_GT(got["used"].get<std::uint64_t>(), 0u) << "the home's own files";

    struct Case {
        const char* body;
        int status;
        const char* answer;  // the whole body, or a view's pct
    };
    // 0 and 91 lie just outside the range, 1 and 90 on its ends. 4294967296 is 2^32, which would
    // wrap to 0 in 32 bits; it must be refused as a value, not as a share. The order counts: 4
    // comes last because the check after the loop needs the default restored.
    const Case cases[] = {
        {R"({"pct":0})", 400, "a share is 1 to 90 percent"},
        {R"({"pct":91})", 400, "a share is 1 to 90 percent"},
        {R"({"pct":4294967296})", 422, "the field `pct` must be a whole number"},
        {R"({"pct":-1})", 422, "the field `pct` must be a whole number"},
        {R"({"pct":5.5})", 422, "the field `pct` must be a whole number"},
        {R"({"pct":"9"})", 422, "the field `pct` must be a whole number"},
        {R"({})", 422, "the body lacks the field `pct`"},
        {R"({"pct":90})", 200, "90"},
        {R"({"pct":1})", 200, "1"},
        {R"({"pct":4})", 200, "4"},
    };
    for (const Case& c : cases) {
        const Answer put = send_json("PUT", "storage", c.body);
        EXPECT_EQ(put.status, c.status) << c.body << ": " << put.body;
        // dump turns the number 90 into the text 90; a pct sent back as a string would keep its
        // quotes and fail.
        if (c.status == 200) EXPECT_EQ(json::parse(put.body)["pct"].dump(), c.answer) << c.body;
        else EXPECT_EQ(put.body, c.answer) << c.body;
    }
    EXPECT_EQ(slurp(profile() / "person.json").find("storage_pct"), std::string::npos) << "4 clears the field";
}

TEST_F(StorageRoutes, TheLogIsShownOnceThereIsOne) {
    const Answer none = split(curl(auth + "-X POST " + base + "logs"));
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.body, "no log yet: Tarnwick was started from a terminal, which shows it");
    std::ofstream(profile() / "tarnwick.log") << "a line\n";
    const Answer shown = split(curl(auth + "-X POST " + base + "logs"));
    EXPECT_EQ(shown.status, 204) << shown.body;
    // The shell creates the file before printf writes to it, so existence alone could still mean
    // an empty record.
    ASSERT_TRUE(eventually([&] { return fs::exists(opened()) && !slurp(opened()).empty(); }, std::chrono::seconds(20)));
    // The folder is opened, not the log file in it. Comparing the whole record also shows that the
    // refused request opened nothing.
    EXPECT_EQ(slurp(opened()), fs::canonical(profile()).string() + "\n");
}

TEST_F(StorageRoutes, RevealOnlyInRoots) {
    fs::create_directories(home / "docs");
    fs::create_directories(temp() / "outside");
    fs::create_symlink(temp() / "outside", home / "out");
    const std::string refused = "only what a space holds, or a frame folder, can be shown";
    const auto quoted = [](const std::string& path) { return json{{"path", path}}.dump(); };
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {quoted((home / "docs").string()), 204, ""},
        {quoted((home / "docs" / ".." / "docs").string()), 400, refused},
        {quoted((home / ".." / ".." / "vault").string()), 400, refused},
        {quoted("/etc"), 400, refused},
        {quoted(profile().string()), 400, refused},
        {quoted((home / "missing").string()), 400, "nothing at " + (home / "missing").string()},
        {R"({"path":")" + home.string() + R"(/docs\u0000/x"})", 400, refused},
        {quoted("/" + std::string(1 << 20, 'a')), 400, refused},
        {R"({"path":7})", 422, "the field `path` must be text"},
        {R"({"where":"/"})", 422, "the body lacks the field `path`"},
    };
    for (const Case& c : cases) {
        const Answer got = send_json("POST", "reveal", c.body);
        // Bodies are cut short in messages, since one case is over 1 MiB long.
        EXPECT_EQ(got.status, c.status) << c.body.substr(0, 120) << ": " << got.body.substr(0, 200);
        EXPECT_EQ(got.body, c.answer) << c.body.substr(0, 120);
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(opened()) && !slurp(opened()).empty(); }, std::chrono::seconds(20)));
    EXPECT_EQ(slurp(opened()), fs::canonical(home / "docs").string() + "\n") << "only the one shown";
}

}  // namespace
}  // namespace tarnwick::testing::storage_routes_program_test
