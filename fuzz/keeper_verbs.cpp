// The keeper's door verbs with outside bodies and words: the chooser and
// move bodies, an OWNER line's words and a DEVICE.CLAIM code and body, each
// dispatched through the gate to its handler in a served space whose daemon
// answers every call at once. The first byte picks the request; the rest
// is its body (or, for OWNER, its words). Every answer must be a reply
// with a status, and a refused body must change nothing.

#include <filesystem>
#include <memory>

#include "../tests/door/fake_daemon.hpp"
#include "door/dispatch.hpp"
#include "fuzz_util.hpp"
#include "util/utf8.hpp"

namespace tarnwick::fuzz::target_keeper_verbs {

namespace {

using namespace tarnwick;
using namespace tarnwick::door;

struct Served {
    std::shared_ptr<testing::FakeDaemon> daemon = std::make_shared<testing::FakeDaemon>();
    std::filesystem::path folder = std::filesystem::temp_directory_path() / "fuzz_keeper_verbs";
    std::unique_ptr<LiveSpace> live;
    std::string owner;

    Served() {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder / "_meta");
        auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "door");
        if (!rows) fuzz::broken("the space's log did not open");
        auto access = std::make_unique<Access>(
            space::Tier::open, roles::MemberList{{roles::Member{"did:dht:person", roles::Role::owner, ""}}},
            std::nullopt, nullptr, Env::system());
        space::Space record;
        record.home = true;
        live = std::make_unique<LiveSpace>("space", "door", "did:dht:person", folder, std::move(record),
                                           std::make_shared<RowStore>(std::move(*rows)), std::move(access), daemon,
                                           std::nullopt);
        live->access->owners.set({"did:dht:person"});
        owner = live->access->new_device_session("did:dht:person", "did:dht:person", std::nullopt);
        daemon->home = "space";
        daemon->device_of_other = false;
        daemon->claim_answer = ordered_json{{"state", "waiting"}};
        daemon->owner_answer = OwnerAnswer{200, "application/json", "{}"};
        daemon->move_answer = json::object();
        daemon->pick_states["done1"] =
            ordered_json{{"state", "done"}, {"entries", ordered_json::array({ordered_json{{"path", "/tmp/x"}}})}};
        live->runs.set({std::make_shared<FrameRun>(FrameRun{"run1", "", ""})});
        daemon->frames["run1"] = FrameFacts{"home", {}, {"maps"}};
        daemon->shipped = std::optional<std::filesystem::path>();
    }
};

}  // namespace

TARNWICK_FUZZ_TARGET(keeper_verbs) {
    static Served served;
    if (size < 1 || size > 8192) return -1;
    const auto rest = fuzz::text_of(data + 1, size - 1);
    static const char* const posts[] = {"/pick", "/link", "/copy", "/relink", "/reveal", "/move"};
    std::string line;
    std::string body;
    const unsigned pick = data[0] % 9;
    if (pick < 6) {
        line = std::string("POST ") + posts[pick] + " s:" + served.owner;
        body = std::string(rest);
    } else if (pick < 8) {
        // OWNER words: one line, no newline; the frame path on odd bytes.
        std::string words(rest.substr(0, rest.find('\n')));
        if (!utf8_valid(words)) return -1;
        line = "OWNER " + words + (pick == 7 ? " f:run1" : "") + " s:" + served.owner;
    } else {
        const auto newline = rest.find('\n');
        std::string code(rest.substr(0, newline));
        if (!utf8_valid(code)) return -1;
        line = "DEVICE.CLAIM " + code + " s:" + served.owner;
        if (newline != std::string_view::npos) body = std::string(rest.substr(newline + 1));
    }
    const auto linked = served.daemon->linked_in.size();
    const auto relinked = served.daemon->relinked.size();
    Reply reply = dispatch(*served.live, line + "\n", body,
                           Ctx::wire(true, std::nullopt, std::nullopt, nullptr, false, false, VisitOf::none()));
    const auto* bytes = std::get_if<Reply::Bytes>(&reply.form);
    fuzz::require(bytes != nullptr, "a keeper verb answered with no bytes");
    fuzz::require(bytes->status >= 200 && bytes->status < 600, "a status out of range");
    if (bytes->status != 200) {
        fuzz::require(served.daemon->linked_in.size() == linked, "a refused link brought something in");
        fuzz::require(served.daemon->relinked.size() == relinked, "a refused relink changed a link");
    }
    // Only the chooser's own entry ever comes in.
    for (const auto& path : served.daemon->linked_in) fuzz::require(path == "/tmp/x", "a path no chooser picked came in");
    return 0;
}

}  // namespace tarnwick::fuzz::target_keeper_verbs
