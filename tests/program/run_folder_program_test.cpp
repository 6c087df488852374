// Two real programs: A owns a space holding a tandem folder with a server
// half and a static folder; B keeps a copy. B's keeper sets folders running
// through B's door: without the signed yes, in a role that refuses a server
// half, with unsafe and empty paths; each refusal leaves B's record as it
// was and starts no worker. The allowed runs answer through B's door.

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "frames/fingerprint.hpp"
#include "rows/row_auth.hpp"
#include "store/op.hpp"
#include "two_daemons.hpp"

namespace tarnwick::testing::run_folder_program_test {
namespace {

namespace fs = std::filesystem;

// `folders()` writes this as the counter's `frame.ts`. No test here sends it a request: it only
// has to be a server half that a worker can load.
constexpr std::string_view k_server_half = R"(export default {
  async fetch(request, ctx) { return new Response("counted"); },
};
)";

// Makes the parent folders first, so a caller can name a deep path under an empty root. The stream
// is a temporary, flushed and closed when its statement ends, so the file is ready once this
// returns.
void put_text(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}
// A file that cannot be opened reads as an empty string.
std::string text_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The processes whose parent is `pid` and whose name starts with "deno".
int deno_children(pid_t pid) {
    int count = 0;
    DIR* proc = ::opendir("/proc");
    // -1 fails both the `== 0` and the `>= 1` checks below, so an unreadable /proc never passes
    // for "no workers".
    if (!proc) return -1;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        // Only all-digit names in /proc are processes; this drops entries such as `self` and
        // `meminfo`.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + name + "/stat");
        std::string line;
        std::getline(stat, line);
        // The name may itself hold spaces or parentheses, so it runs from the first `(` to the
        // last `)`. A process that ended since the listing leaves an empty line and is skipped.
        // For `4242 (deno) S 4100 ...` the name is `deno`, and the text from two past the `)`
        // starts at `S`, which gives 4100 as the parent.
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        long parent = 0;
        rest >> state >> parent;
        if (parent == pid && comm.starts_with("deno")) ++count;
    }
    ::closedir(proc);
    return count;
}

class RunFolderProgram : public TwoDaemons {
protected:
    // Both folders in A's space and, as a sync leaves them, in B's copy.
    void folders() {
        for (const fs::path& root : {owned_folder(), copy}) {
            put_text(root / "apps" / "counter" / "frame.json", R"({"name":"Counter","frame_type":"tandem"})");
            put_text(root / "apps" / "counter" / "frame.ts", k_server_half);
            put_text(root / "apps" / "counter" / "public" / "about.txt", "counter");
            put_text(root / "site" / "index.html", "<p>site</p>");
        }
    }
    // The order matters: the folders are on disk before either program starts, and the sign-in
    // needs B running. An ASSERT in a helper only leaves that helper, so each call is wrapped to
    // stop this one too.
    void run_both(roles::Role role) {
        ASSERT_NO_FATAL_FAILURE(pair(role));
        ASSERT_NO_FATAL_FAILURE(folders());
        ASSERT_NO_FATAL_FAILURE(start(a));
        ASSERT_NO_FATAL_FAILURE(start(b));
        peer::run_on(client.io);
        token = sign_in(b, b);
        ASSERT_FALSE(token.empty());
    }
    // The keeper's signed yes to running `path` as `runtime`, as the page
    // that asks the keeper writes it.
    std::string yes(const std::string& path, const std::string& runtime) const {
        // Path and runtime are signed into the op but not returned; the request's body names them
        // again, which lets a test pair a yes with a body it was not given for. For `apps/counter`
        // and `frame` the key is `~run/apps/counter` and the value `frame`. Needs `b.person_key`
        // to be set.
        store::Op op;
        op.writer = "member:" + b.person;
        op.key = "~run/" + path;
        op.value = runtime;
        // The clock is read once: the number in the signed op and the one sent as `at:` must be
        // the same.
        op.hlc = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
        return " at:" + std::to_string(op.hlc) + " sig:" + roles::sign_row(*b.person_key, address, op);
    }
    // `words` is joined straight onto `/frames`, so it is either empty or starts with a space, as
    // what `yes()` returns does. Call after `run_both()`, which fills `token`.
    std::pair<std::uint16_t, std::string> post(const std::string& words, const std::string& body) {
        return ask(b, "POST /frames" + words + " s:" + token, body);
    }
    // The raw text, so that comparing two readings shows a change of any byte.
    std::string record() const { return text_of(copy / "_meta" / "space.json"); }

    std::string token;
};

TEST_F(RunFolderProgram, TheKeepersYesRunsAServerHalfAndEachRefusalLeavesNothing) {
    ASSERT_NO_FATAL_FAILURE(run_both(roles::Role::collaborator));
    const std::string tandem = R"({"path":"apps/counter","runtime":"frame"})";
    const std::string consent =
        "this frame has a server half: Tarnwick asks whoever keeps this device before it runs here";
    struct Case {
        std::string words;
        std::string body;
        std::pair<std::uint16_t, std::string> want;
    };
    // `site/../..` starts inside the space but ends one level above it, so it is refused like
    // `../x`. An empty path gets 409, while a body with no path at all gets 400.
    const std::vector<Case> cases = {
        {"", tandem, {409, consent}},
        {yes("apps/counter", "static"), tandem, {409, consent}},  // a yes to the other runtime
        {yes("site", "frame"), tandem, {409, consent}},           // a yes to another folder
        {"", R"({"path":""})", {409, "path: a folder of this space"}},
        {"", R"({"path":"."})", {409, "path: a folder of this space"}},
        {"", R"({"path":"../x"})", {403, "forbidden"}},
        {"", R"({"path":"site/../.."})", {403, "forbidden"}},
        {"", R"({"path":"_meta"})", {403, "forbidden"}},
        {"", R"({"path":"nothere"})", {409, "no folder called nothere in this space"}},
        {"", R"({"path":"site","runtime":"frame"})", {409, "site has no frame.json: it runs as a site"}},
        {"", R"({"runtime":"frame"})", {400, "path: a folder of this space"}},
        {"", R"({"path":"site","runtime":"web"})", {400, "a runtime is: static, frame"}},
    };
    // Read once both programs are up, so whatever starting writes is already in it. The refusals
    // run before any allowed run, so this one reading serves them all.
    const std::string before = record();
    for (const auto& c : cases) EXPECT_EQ(post(c.words, c.body), c.want) << c.body << c.words;
    EXPECT_EQ(record(), before) << "a refusal stores nothing";
    EXPECT_EQ(deno_children(b.running->pid()), 0) << "no worker started on B";

    const auto [status, body] = post(yes("apps/counter", "frame"), tandem);
    ASSERT_EQ(status, 200) << body << b.running->err();
    const json view = json::parse(body, nullptr, false);
    // Loaded from B's disk rather than taken from the answer, which shows that the run was stored.
    auto saved = space::Space::load(copy);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->sessions.size(), 1u);
    EXPECT_EQ(view["id"], saved->sessions[0].id) << body;
    EXPECT_TRUE(saved->sessions[0].id.starts_with("counter_"));
    // Worked out afresh from B's files, so nothing may write to the folder between the run and
    // this line.
    EXPECT_EQ(saved->sessions[0].approved, updates::fingerprint(copy / "apps" / "counter"));
    EXPECT_GE(deno_children(b.running->pid()), 1) << "the server half runs on B";

    // The yes is newly signed and matches the body, so the refusal comes from the folder being
    // served already, not from consent.
    const auto [again, again_body] = post(yes("apps/counter", "frame"), tandem);
    EXPECT_EQ(again, 409);
    EXPECT_EQ(again_body, "apps/counter is served already");

    const auto [site, site_body] = post("", R"({"path":"site"})");
    ASSERT_EQ(site, 200) << site_body;
    // One session from the counter and one from the site; had the repeated request stored another,
    // there would be three.
    EXPECT_EQ(space::Space::load(copy)->sessions.size(), 2u);

    stop(b);
    stop(a);
}

// The yes and the body are those a collaborator's copy accepts in the test above, so the role is
// what makes the difference.
TEST_F(RunFolderProgram, AViewersCopyRunsNoServerHalfEvenWithTheYes) {
    ASSERT_NO_FATAL_FAILURE(run_both(roles::Role::viewer));
    const std::string before = record();
    using Answer = std::pair<std::uint16_t, std::string>;
    const Answer refused{409, "this frame has a backend, which runs only on the device of an editor or above in this "
                              "space: open it where one of them runs it"};
    EXPECT_EQ(post(yes("apps/counter", "frame"), R"({"path":"apps/counter","runtime":"frame"})"), refused);
    EXPECT_EQ(record(), before);
    EXPECT_EQ(deno_children(b.running->pid()), 0);
    // A static site of the same copy runs.
    const auto [status, body] = post("", R"({"path":"site"})");
    EXPECT_EQ(status, 200) << body;
    stop(b);
    stop(a);
}

}  // namespace
}  // namespace tarnwick::testing::run_folder_program_test
