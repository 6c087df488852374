// The bodies of a hosted arbiter's worker calls, POST /fs and POST /net,
// from a worker whose code id is 7 and whose token is "t": every answer is
// one object with "b64" or "error"; a write is refused and nothing is
// written; only a path within the worker's folder is read; the client is
// called only for a host the start allowed, never for the daemon's own
// port, with an upper-case method it supports and a body only for POST and
// PUT.

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "fuzz_util.hpp"
#include "util/json.hpp"
#include "web/arbiter_host.hpp"

namespace tarnwick::fuzz::target_hosted_calls {
namespace {

namespace fs = std::filesystem;

// The worker's folder, made once, with one file in it.
const fs::path& folder() {
    static const fs::path made = [] {
        const fs::path dir = fs::temp_directory_path() / ("tarnwick-fuzz-hosted-" + std::to_string(::getpid()));
        fs::create_directories(dir / "data");
        std::ofstream(dir / "data" / "x.json") << "{}";
        return dir;
    }();
    return made;
}

bool one_answer(const json& answer) {
    if (!answer.is_object() || answer.size() != 1) return false;
    const auto only = answer.begin();
    return (only.key() == "b64" || only.key() == "error") && only->is_string();
}

}  // namespace

TARNWICK_FUZZ_TARGET(hosted_calls) {
    using namespace tarnwick;
    using namespace tarnwick::web::arbiter_host;
    if (size > 64 * 1024) return -1;
    auto body = parse_json(fuzz::text_of(data, size));
    if (!body) return 0;
    Hosted hosted;
    hosted.console = arbiter::Console{[](std::string_view) {}, [](std::string_view) {}};
    hosted.own_port = 8080;
    hosted.regs.emplace("t", Reg{folder().string(), folder().string(), {"allowed.example", "h:81"}, "7"});

    const json files = fs_call(hosted, *body);
    fuzz::require(one_answer(files), "hosted_calls: an fs answer that is not one b64 or error");
    const std::string op = body->is_object() && body->contains("op") && (*body)["op"].is_string() ? (*body)["op"].get<std::string>() : "";
    if (op == "writeFile" || op == "mkdir")
        fuzz::require(files.contains("error"), "hosted_calls: a write that was not refused");
    if (files.contains("b64") && body->is_object() && (*body)["path"].is_string()) {
        const std::string path = (*body)["path"];
        const bool mapped = path.starts_with("/code/7/") || path == "/code/7";
        fuzz::require(mapped || within(path, folder()), "hosted_calls: a read outside the folder");
    }
    fuzz::require(fs::exists(folder() / "data" / "x.json") && !fs::exists(folder() / "data" / "y"),
                  "hosted_calls: the folder changed");

    bool called = false;
    const json net = net_call(hosted, *body, [&](const hail::HttpCall& call) -> std::expected<hail::HttpAnswer, std::string> {
        called = true;
        const std::string_view url = call.url;
        const auto rest = url.substr(url.find("://") + 3);
        const auto host = rest.substr(rest.rfind('@', rest.find_first_of("/?#")) == std::string_view::npos
                                          ? 0
                                          : rest.rfind('@', rest.find_first_of("/?#")) + 1);
        fuzz::require(host.starts_with("allowed.example") || host.starts_with("h:81"), "hosted_calls: a host not allowed");
        fuzz::require(call.method == "GET" || call.method == "DELETE" || call.method == "POST" || call.method == "PUT",
                      "hosted_calls: an unsupported method sent");
        fuzz::require(call.body.has_value() == (call.method == "POST" || call.method == "PUT"),
                      "hosted_calls: a body sent with the wrong method");
        return hail::HttpAnswer{200, "ok", {{"x", "y"}}};
    });
    fuzz::require(net.is_object(), "hosted_calls: a net answer that is no object");
    fuzz::require(net.contains("error") != called, "hosted_calls: an answer that does not match the call");
    if (called) fuzz::require(net.at("bodyB64") == "b2s=", "hosted_calls: the reply body lost");
    return 0;
}

}  // namespace tarnwick::fuzz::target_hosted_calls
