// `list_spaces` over 50 spaces, called through `tarnwick mcp` by the
// protocol's own client library (npm @modelcontextprotocol/sdk, the client
// AI tools use), against the owner-API requests the tool consists of
// (`GET spaces` and `GET me`) made by the same node process with its own
// HTTP client, interleaved. The tool's call adds the JSON-RPC round trip
// over the pipes, the agent server's reading of instance.json, its HTTP
// client and the brief of each space. Goal: at most 1.5 times the bare
// requests. --tiny: 3 spaces and 3 calls a side; --runs N: 20·N calls a side.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "door_runs.hpp"
#include "program_door.hpp"
#include "program_http.hpp"
#include "running.hpp"
#include "util/json.hpp"

extern char** environ;

namespace tarnwick_bench_mcp {

using namespace tarnwick;
namespace fs = std::filesystem;
using tarnwick::bench::die;

namespace {

const std::string k_vault_key(64, '6');

fs::path source_root() { return fs::path(TARNWICK_TEST_DATA).parent_path().parent_path(); }

// The SDK's client in a node process: one JSON command a line, one answer a line.
class Client {
public:
    explicit Client(const json& server) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) die("pipes");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> words = {"node", (source_root() / "tests/program/tools/mcp_client.cjs").string(),
                                          (source_root() / "tools/node/node_modules/@modelcontextprotocol/sdk").string(),
                                          server.dump()};
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0) die("cannot start node");
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        const json hello = line();
        if (!hello.value("connected", false)) die("the client did not connect: " + hello.dump());
    }
    ~Client() {
        ::close(in_);
        ::close(out_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    json ask(const json& command) {
        const std::string text = command.dump() + "\n";
        if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("writing to the client");
        json got = line();
        if (got.contains("error") || got.contains("failed")) die("the client: " + got.dump());
        return got["result"];
    }

private:
    json line() {
        for (;;) {
            if (const auto end = kept_.find('\n'); end != std::string::npos) {
                json got = json::parse(kept_.substr(0, end), nullptr, false);
                kept_.erase(0, end + 1);
                return got;
            }
            char buffer[65536];
            const ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) die("the client ended: " + kept_);
            kept_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string kept_;
};

}  // namespace

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    if (!fs::exists(source_root() / "tools/node/node_modules/@modelcontextprotocol/sdk/package.json")) {
        std::printf("mcp: @modelcontextprotocol/sdk is not installed (scripts/setup installs it); nothing timed\n");
        return tiny ? 0 : 1;
    }
    const int calls = tiny ? 3 : 20 * bench::runs(argc, argv);
    const int space_count = tiny ? 3 : 50;
    const fs::path root = bench::fresh_root("mcp");
    auto program = bench::start(root, k_vault_key);
    const bench::OwnerApi api = bench::OwnerApi::of(*program, root, k_vault_key);
    for (int i = 0; i < space_count; ++i) {
        const auto [status, body] =
            bench::http(api.port, "POST", "/owner/api/spaces", api.token, json{{"name", "Space " + std::to_string(i)}}.dump());
        if (status != 200) die("making a space: " + body);
    }
    {
        json env = json{{"TARNWICK1_DATA", root.string()}, {"TARNWICK1_AGENT", "bench"}};
        Client client(json{{"command", TARNWICK_PROGRAM}, {"args", {"mcp"}}, {"env", env}});
        // The person lets the agent in: its first call knocks.
        (void)client.ask({{"op", "call"}, {"name", "list_spaces"}});
        const auto [asked, claim] = bench::http(api.port, "GET", "/owner/api/claim", api.token);
        if (asked != 200 || claim.find("\"bench\"") == std::string::npos) die("no knock to answer: " + claim);
        const auto [yes, said] = bench::http(api.port, "POST", "/owner/api/claim", api.token, R"({"accept":true})");
        if (yes != 200) die("the yes: " + said);
        const json listed = client.ask({{"op", "call"}, {"name", "list_spaces"}});
        if (listed.value("isError", false)) die("list_spaces: " + listed.dump());
        const json spaces = json::parse(listed["content"][0]["text"].get<std::string>())["spaces"];
        if (static_cast<int>(spaces.size()) < space_count) die("list_spaces listed " + std::to_string(spaces.size()));

        const json timed = client.ask({{"op", "time"},
                                       {"name", "list_spaces"},
                                       {"runs", calls},
                                       {"token", api.token},
                                       {"base", api.base},
                                       {"paths", {"spaces", "me"}}});
        bench::Pair pair{bench::spread_of(timed["ours"].get<std::vector<double>>()),
                         bench::spread_of(timed["bare"].get<std::vector<double>>())};
        std::printf("mcp: %d spaces, %d interleaved calls a side\n", space_count, calls);
        bench::report("list_spaces through tarnwick mcp", "ms", pair, "GET spaces + GET me");
        std::printf("goal: at most 1.50x\n");
    }
    bench::stop(*program);
    fs::remove_all(root);
    return 0;
}

}  // namespace tarnwick_bench_mcp

TARNWICK_BENCH_MAIN(mcp)
