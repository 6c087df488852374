// A worker's "file" line, up to the step before the disk: its trimmed path,
// the path rule and the body. An accepted path stays inside the space, out
// of `_meta` and hidden names; a refusal is the path sentence; a body kept
// is within the cap.

#include "frames/worker_lines.hpp"
#include "fuzz_util.hpp"
#include "util/json.hpp"

namespace tarnwick::fuzz::target_worker_file {

TARNWICK_FUZZ_TARGET(worker_file) {
    using namespace tarnwick;
    using namespace tarnwick::arbiter;
    if (size > 256 * 1024) return -1;
    auto parsed = parse_json(fuzz::text_of(data, size));
    if (!parsed || !parsed->is_object()) return 0;
    const FileAsk ask = read_file(*parsed);
    fuzz::require(ask.path.empty() || (ask.path.front() != '/' && ask.path.back() != '/'), "worker_file: untrimmed");
    if (auto path = file_path(ask.path)) {
        fuzz::require(path->is_relative(), "worker_file: an absolute path");
        bool first = true;
        for (const auto& name : *path) {
            const std::string text = name.string();
            fuzz::require(text != ".." && !text.empty() && text.front() != '.', "worker_file: a name out of bounds");
            fuzz::require(text.find('\0') == std::string::npos, "worker_file: a NUL byte");
            if (first) {
                std::string bare = text;
                while (!bare.empty() && (bare.back() == '.' || bare.back() == ' ')) bare.pop_back();
                for (auto& c : bare) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
                fuzz::require(bare != "_meta", "worker_file: into _meta");
            }
            first = false;
        }
    } else {
        fuzz::require(path.error().message.ends_with(" is not a path in this space"), "worker_file: another refusal");
    }
    if (auto body = file_body(*parsed)) fuzz::require(body->size() <= k_worker_file_max, "worker_file: over the cap");
    return 0;
}

}  // namespace tarnwick::fuzz::target_worker_file
