#include "door/session_view.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

#include "door/signers.hpp"
#include "frames/manifest.hpp"
#include "model/listing.hpp"
#include "model/space_paths.hpp"
#include "rows/published.hpp"
#include "rows/row_readers.hpp"

namespace tarnwick::door {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_view_not_managed = "this space is not managed here";
constexpr std::string_view k_conjure = "conjure_cauldron";

json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The home keeps its one conjure session whatever is dropped.
bool conjure_stays(const space::Space& record, std::string_view id) {
    if (!record.home) return false;
    const space::Session* own = record.session(id);
    if (!own || own->frame != k_conjure) return false;
    return std::ranges::count_if(record.sessions, [](const space::Session& s) { return s.frame == k_conjure; }) == 1;
}

// Whether `inner` lies inside `outer`, by whole path components.
bool within(const fs::path& outer, const fs::path& inner) {
    auto o = outer.begin();
    auto i = inner.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty() && std::next(o) == outer.end()) break;  // a trailing "/"
        if (i == inner.end() || *o != *i) return false;
    }
    return true;
}

// The person who linked in the folder that holds a path: by the link rows,
// then by a symbolic link on this disk (this person).
std::optional<std::string> folder_linker(const LiveSpace& live, const space::Links& links, const fs::path& safe) {
    const std::string wire = space::wire_path(safe);
    if (auto over = space::link_over(links, wire)) return over->second.linked_by;
    if (space::linked_on_disk(live.folder, wire)) {
        auto link = live.daemon.lock();
        if (link) return link->user_did();
    }
    return std::nullopt;
}

}  // namespace

std::string first_chars(std::string_view text, std::size_t chars) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;  // inside a character
        if (seen == chars) return std::string(text.substr(0, i));
        ++seen;
    }
    return std::string(text);
}

SessionManifest session_manifest(const library::Manifest& manifest, std::string icon) {
    SessionManifest out;
    out.name = manifest.name;
    out.entry = manifest.entry;
    out.type = std::string(library::to_string(manifest.frame_type));
    if (manifest.kind) out.kind = std::string(library::to_string(*manifest.kind));
    out.icon = std::move(icon);
    out.color = manifest.color;
    out.description = manifest.description;
    out.modified_at = manifest.modified_at;
    out.cc0 = manifest.licensed_under_cc0;
    for (auto p : manifest.permissions_frontend) out.permissions_frontend.push_back(library::to_string(p));
    out.opens = manifest.opens;
    out.opens_folders = manifest.opens_folders;
    out.data = std::string(library::to_string(manifest.data));
    return out;
}

json session_view(const space::Space& record, const FrameRun& run, bool pinned, std::optional<space::Reach> reach) {
    static const SessionManifest none;
    const SessionManifest& m = run.manifest ? *run.manifest : none;
    const space::Session* entry = record.session(run.id);
    json view = json::object();
    view["reach"] = reach ? json(reach->word()) : json(nullptr);
    view["id"] = run.id;
    view["frame"] = entry ? entry->frame : std::string();
    view["path"] = entry ? text_or_null(entry->path) : json(nullptr);
    view["runtime"] = entry && entry->path ? json(space::to_string(entry->runtime)) : json(nullptr);
    view["seat"] = record.seat(run.id).value_or(std::string());
    view["for"] = entry ? text_or_null(entry->for_) : json(nullptr);
    view["open"] = entry ? text_or_null(entry->open) : json(nullptr);
    view["name"] = entry && !entry->title.empty() ? entry->title : m.name;
    view["entry"] = "/" + m.entry;
    view["type"] = m.type;
    view["kind"] = text_or_null(m.kind);
    view["icon"] = m.icon;
    view["color"] = m.color;
    view["description"] = first_chars(m.description, k_description_chars);
    view["updated"] = m.modified_at;
    view["cc0"] = m.cc0;
    view["permissions_frontend"] = m.permissions_frontend;
    view["opens"] = m.opens;
    view["opens_folders"] = m.opens_folders;
    view["data"] = m.data;
    view["pinned"] = pinned;
    view["published"] = reach.has_value();
    view["fixed"] = entry != nullptr && conjure_stays(record, run.id);
    return view;
}

std::variant<FramesBody, Reply> read_frames_body(std::string_view body) {
    auto parsed = parse_json(body);
    const json value = parsed ? std::move(*parsed) : json(nullptr);
    const json* path = value.is_object() && value.contains("path") ? &value.at("path") : nullptr;
    if (!path || !path->is_string()) return Reply::text(400, "path: a folder of this space");
    std::string runtime;
    if (auto found = value.find("runtime"); found != value.end() && found->is_string())
        runtime = found->get<std::string>();
    auto named = space::runtime_named(runtime);
    if (!named) return Reply::text(400, "a runtime is: static, frame");
    return FramesBody{path->get<std::string>(), *named == space::Runtime::frame};
}

Reply serve_request(const LiveSpace& live, std::string_view body, bool yes, const std::optional<std::string>& person) {
    auto link = live.daemon.lock();
    if (!link) return Reply::text(503, std::string(k_view_not_managed));
    auto read = read_frames_body(body);
    if (auto* refused = std::get_if<Reply>(&read)) return std::move(*refused);
    const FramesBody asked = std::get<FramesBody>(std::move(read));

    if (!live.rows) return Reply::text(500, "this space has no row store");
    space::Links links;
    {
        auto rows = live.rows->lock();
        links = space::links_in(*rows);
    }
    // A path the space's rule refuses would reach the daemon as raw text,
    // past the linker's check: it is refused here instead.
    auto safe = space::safe_path(asked.path);
    if (!safe) return Reply::text(403, "forbidden");
    if (auto linker = folder_linker(live, links, *safe); linker && person_of(live, person) != *linker)
        return Reply::text(403, "only the person who linked this in runs it");
    const std::string path = space::wire_path(*safe);

    if (auto ran = link->run_folder(live.address, path, asked.frame, yes); !ran)
        return Reply::text(409, ran.error().message);

    const space::Space record = live.space.get();
    auto entry = std::ranges::find_if(record.sessions, [&](const space::Session& s) { return s.path == path; });
    std::shared_ptr<FrameRun> run = entry == record.sessions.end() ? nullptr : live.session(entry->id);
    if (!run) return Reply::text(500, "served, but not listed");
    std::optional<space::Reach> reach;
    {
        auto rows = live.rows->lock();
        reach = space::Published::of(*rows).reach_of_session(record, run->id);
    }
    return Reply::json(200, session_view(record, *run, false, reach));
}

Reply respond(const fs::path& folder, std::string_view line) {
    if (!line.starts_with("GET ")) return Reply::text(400, "bad request");
    std::string_view rest = line.substr(4);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
    auto relative = safe_relative(rest);
    if (!relative) return Reply::text(403, "forbidden");
    fs::path target = folder / *relative;
    std::error_code ec;
    if (fs::is_directory(target, ec)) target /= "index.html";

    auto not_found = [] { return Reply::text(404, "not found"); };
    const fs::path real_folder = fs::canonical(folder, ec);
    if (ec) return not_found();
    const fs::path real_target = fs::canonical(target, ec);
    if (ec || !within(real_folder, real_target) || !fs::is_regular_file(real_target, ec)) return not_found();
    const std::uintmax_t size = fs::file_size(real_target, ec);
    if (ec) return not_found();
    if (size > k_respond_max) return Reply::text(413, "too large");
    // Streamed from the file with its length, so that a frame origin can
    // answer a range of it (a video seeks without fetching it all again).
    return Reply{Reply::File{real_target, std::string(content_type(real_target)), std::nullopt, size}};
}

}  // namespace tarnwick::door
