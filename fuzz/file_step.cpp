// The file step against a door whose rows and answers the input decides:
// file rows (any keys and values), and per request the door's answer (a
// body, none, a status, or a failure of the way). Whatever the door says,
// nothing is written outside the space folder, nothing under `_meta` but
// the sync state and staging, and the step ends with a result.
//
// Input: lines; "r <key>\t<value>" adds a file row, "g <body>" queues the
// next GET's answer ("g" alone: 404), "s <status>" the next PUT or DELETE's
// status, "x" makes the next request fail.

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>

#include "daemon/sync/file_step.hpp"
#include "fuzz_util.hpp"
#include "store/store.hpp"

namespace tarnwick::fuzz::target_file_step {

using namespace tarnwick;
using namespace tarnwick::daemon::files;
namespace fs = std::filesystem;

namespace {

class FuzzDoor : public FileDoor {
public:
    std::deque<std::optional<std::string>> bodies;
    std::deque<std::uint16_t> statuses;
    std::size_t fail_at = std::numeric_limits<std::size_t>::max();
    std::size_t asked = 0;

    peer::PeerResult<std::optional<std::string>> get_file(std::string_view) override {
        if (asked++ == fail_at) return peer::fail_peer(peer::PeerError::no_answer("door"));
        if (bodies.empty()) return std::optional<std::string>();
        auto b = bodies.front();
        bodies.pop_front();
        return b;
    }
    peer::PeerResult<bool> get_parts(std::string_view, std::uint64_t, const fs::path&) override {
        if (asked++ == fail_at) return peer::fail_peer(peer::PeerError::no_answer("door"));
        return false;
    }
    peer::PeerResult<std::uint16_t> put_any(std::string_view, std::optional<std::string_view>, const fs::path&,
                                            std::string_view, std::uint64_t) override {
        return status();
    }
    peer::PeerResult<std::uint16_t> delete_file(std::string_view, std::optional<std::string_view>) override {
        return status();
    }

private:
    peer::PeerResult<std::uint16_t> status() {
        if (asked++ == fail_at) return peer::fail_peer(peer::PeerError::no_answer("door"));
        if (statuses.empty()) return std::uint16_t{200};
        const auto s = statuses.front();
        statuses.pop_front();
        return s;
    }
};

// Every name below a folder, links not followed.
std::size_t names_below(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

}  // namespace

TARNWICK_FUZZ_TARGET(file_step) {
    if (size > 16 * 1024) return -1;
    static const fs::path root = fs::temp_directory_path() / ("fuzz-file-step-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::remove_all(root, ec);
    const fs::path folder = root / "space" / "inner";
    fs::create_directories(folder / "_meta" / "tables");
    std::ofstream(root / "outside.txt") << "outside";
    fs::create_symlink(root, folder / "up", ec);

    auto opened = store::Store::open(folder / "_meta" / "tables" / "_files.table.jsonl", "fuzz");
    if (!opened) return 0;
    auto files = std::make_shared<daemon::RowStore>(std::move(*opened));
    FuzzDoor door;
    const std::string_view text = fuzz::text_of(data, size);
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.starts_with("r ")) {
            const auto tab = line.find('\t');
            if (tab == std::string_view::npos) continue;
            (void)files->lock()->put("owner:did:dht:x", line.substr(2, tab - 2), line.substr(tab + 1));
        } else if (line == "g") {
            door.bodies.emplace_back(std::nullopt);
        } else if (line.starts_with("g ")) {
            door.bodies.emplace_back(std::string(line.substr(2)));
        } else if (line.starts_with("s ")) {
            door.statuses.push_back(static_cast<std::uint16_t>(std::atoi(std::string(line.substr(2)).c_str())));
        } else if (line == "x") {
            door.fail_at = door.asked + door.bodies.size() + door.statuses.size();
        }
    }
    const std::size_t outside_before = names_below(root) - names_below(folder);
    StepIn in;
    in.folder = folder;
    in.files = files;
    in.person = "did:dht:me";
    in.label = "fz";
    in.may_send = true;
    in.allowance = std::make_shared<std::atomic<std::uint64_t>>(1 << 20);
    in.fetched = std::make_shared<std::atomic<std::uint64_t>>(0);
    in.batch = 4;
    (void)file_step(door, in);
    std::ifstream outside(root / "outside.txt");
    std::string kept((std::istreambuf_iterator<char>(outside)), std::istreambuf_iterator<char>());
    fuzz::require(kept == "outside", "a file outside the space was changed");
    fuzz::require(names_below(root) - names_below(folder) == outside_before, "a name was made outside the space");
    for (const auto& e : fs::directory_iterator(folder / "_meta", ec)) {
        const auto name = e.path().filename().string();
        fuzz::require(name == "tables" || name == "sync", "something was written under _meta");
    }
    fs::remove_all(root, ec);
    return 0;
}

}  // namespace tarnwick::fuzz::target_file_step
