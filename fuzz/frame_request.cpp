// A frame session's own requests with outside paths, queries and bodies:
// the first byte picks the method and the session (a static site, a
// tandem frame), the rest up to a newline is the path after
// "/frames/<id>", and what follows is the body. Every answer must be a
// reply with a status; a file answered must lie in the space's folder; the
// server half is asked only for the tandem frame, always with a path that
// begins "/"; only a DELETE removes a session.

#include <filesystem>
#include <fstream>
#include <memory>

#include "../tests/door/fake_daemon.hpp"
#include "door/dispatch.hpp"
#include "door/session_view.hpp"
#include "fuzz_util.hpp"
#include "util/utf8.hpp"

namespace tarnwick::fuzz::target_frame_request {

namespace {

using namespace tarnwick;
using namespace tarnwick::door;

std::shared_ptr<const SessionManifest> manifest(std::string type, std::string entry, std::string icon) {
    auto m = std::make_shared<SessionManifest>();
    m->type = std::move(type);
    m->entry = std::move(entry);
    m->icon = std::move(icon);
    return m;
}

// One space with its daemon, folder and owner, built once and kept for the whole run. State a
// request leaves in it can carry over to later inputs; the target clears only the daemon's two
// records before each request.
struct Served {
    std::shared_ptr<testing::FakeDaemon> daemon = std::make_shared<testing::FakeDaemon>();
    std::filesystem::path folder = std::filesystem::temp_directory_path() / "fuzz_frame_request";
    std::unique_ptr<LiveSpace> live;
    std::string owner;

    // The folder is emptied first, so files of an earlier run cannot reach this one, and _meta is
    // made before the store opens its log there.
    Served() {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder / "_meta");
        std::filesystem::create_directories(folder / "site" / "sub");
        std::ofstream(folder / "site" / "index.html") << "home";
        std::ofstream(folder / "site" / "sub" / "a.txt") << "a";
        std::ofstream(folder / "site" / "icon.svg") << "<svg/>";
        auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "door");
        if (!rows) fuzz::broken("the space's log did not open");
        auto access = std::make_unique<Access>(
            space::Tier::open, roles::MemberList{{roles::Member{"did:dht:person", roles::Role::owner, ""}}},
            std::nullopt, nullptr, Env::system());
        space::Space record;
        space::Session site;
        site.id = "site";
        site.path = "site";
        space::Session tandem;
        tandem.id = "tan";
        tandem.runtime = space::Runtime::frame;
        // Filled before the record is moved into the LiveSpace below. The site keeps the session's
        // default runtime; only the tandem sets one.
        record.sessions = {site, tandem};
        live = std::make_unique<LiveSpace>("space", "door", "did:dht:person", folder, std::move(record),
                                           std::make_shared<RowStore>(std::move(*rows)), std::move(access), daemon,
                                           std::nullopt);
        live->access->owners.set({"did:dht:person"});
        owner = live->access->new_device_session("did:dht:person", "did:dht:person", std::nullopt);
        const std::string code = (folder / "site").string();
        // Both runs are given the same site folder, but the tandem's entry, app.html, is not among
        // the files made there.
        live->runs.set({std::make_shared<FrameRun>(FrameRun{"site", code, "", manifest("Static", "index.html", "icon.svg")}),
                        std::make_shared<FrameRun>(FrameRun{"tan", code, "", manifest("Tandem", "app.html", "")})});
        daemon->counts_kept = true;
        // A fixed answer for the tandem's server half, and below it a drop that always succeeds.
        daemon->frame_answer = Result<std::optional<FrameAnswer>>(FrameAnswer{200, "text/plain", "ok"});
        daemon->on_drop = [](std::string_view) -> Result<void> { return {}; };
        daemon->move_answer = json::object();
    }
};

}  // namespace

TARNWICK_FUZZ_TARGET(frame_request) {
    static Served served;
    if (size < 1 || size > 8192) return -1;
    const auto rest = fuzz::text_of(data + 1, size - 1);
    static const char* const methods[] = {"GET", "PUT", "POST", "PATCH", "DELETE"};
    // One byte picks both: the remainder by 5 is the method, the quotient's parity the session.
    // Byte 4 is DELETE on the site; byte 7 gives 7 % 5 = 2, POST, and 7 / 5 = 1, odd, so the
    // tandem.
    const char* method = methods[data[0] % 5];
    const bool tandem = (data[0] / 5) % 2 == 1;
    const auto newline = rest.find('\n');
    std::string path(rest.substr(0, newline));
    // One word on the line: no blanks, no control bytes.
    if (!utf8_valid(path)) return -1;
    // The cast matters where char is signed: bytes of 0x80 and up, as in any non-ASCII UTF-8 name,
    // would be negative and be refused as control bytes.
    for (char c : path)
        if (static_cast<unsigned char>(c) <= ' ') return -1;
    const std::string body = newline == std::string_view::npos ? std::string() : std::string(rest.substr(newline + 1));
    // The path joins the id with no slash added: input "/sub/a.txt" asks for
    // /frames/site/sub/a.txt, while "x" asks for /frames/sitex.
    const std::string line = std::string(method) + " /frames/" + (tandem ? "tan" : "site") + path + " s:" + served.owner;

    // The fixture outlives the input, so an earlier DELETE's record left here would fail a later
    // GET's check.
    served.daemon->frame_asks.clear();
    served.daemon->dropped_sessions.clear();
    Reply reply = dispatch(*served.live, line + "\n", body,
                           Ctx::wire(true, std::nullopt, std::nullopt, nullptr, false, false, VisitOf::none()));
    if (const auto* file = std::get_if<Reply::File>(&reply.form)) {
        // The relative path begins with .. when it leads out of the folder, and is empty when none
        // can be formed, such as for a relative path against an absolute one.
        const auto relative = file->path.lexically_relative(served.folder);
        fuzz::require(!relative.empty() && *relative.begin() != "..", "a file outside the space was answered");
    } else {
        const auto* bytes = std::get_if<Reply::Bytes>(&reply.form);
        fuzz::require(bytes != nullptr, "a frame's request answered with a watch");
        fuzz::require(bytes->status >= 100 && bytes->status < 600, "a status out of range");
        // Checked one way only: a DELETE that removed nothing may answer with any status in range.
        if (!served.daemon->dropped_sessions.empty())
            fuzz::require(std::string_view(method) == "DELETE" && bytes->status == 200, "a session removed by another verb");
    }
    for (const auto& asked : served.daemon->frame_asks) {
        fuzz::require(tandem, "a static frame's request reached a server half");
        fuzz::require(asked.path.starts_with('/'), "a server half asked for a path without its slash");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_frame_request
