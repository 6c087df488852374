// A "POST /frames" body as the door reads it: the folder and the runtime,
// or one of its two refusals. A folder the door passes on to be run is the
// space's safe path: no ".." name, no leading "/", never under "_meta".
// Then what the daemon makes of it: the folder name a fresh session id
// grows from, the id itself, and the runtime word read as another device
// wrote it. The same bytes are also read as the owner API reads a frame's
// make body, a files rewrite body and a zip's consent query.

#include <string>

#include "daemon/sessions/folder_ids.hpp"
#include "door/session_view.hpp"
#include "frames/remix.hpp"
#include "fuzz_util.hpp"
#include "model/settings.hpp"
#include "model/space.hpp"
#include "model/space_paths.hpp"
#include "util/json.hpp"
#include "web/body.hpp"
#include "web/making_bodies.hpp"

namespace tarnwick::fuzz::target_frames_body {

// The owner API's readers of the same bytes: a refusal is the framework's
// 422 (400 for the query), and what is read is what was sent.
void owner_readers(std::string_view text) {
    using namespace tarnwick;
    auto parsed = parse_json_strict(text);
    if (parsed) {
        const json& body = *parsed;
        auto make = web::make_req(body);
        if (!make) {
            fuzz::require(make.error().status == 422, "make_req: a refusal that is no 422");
        } else {
            fuzz::require(body.is_object(), "make_req: read a body that is no object");
            const auto files = body.find("files");
            fuzz::require(files == body.end() ? make->files.empty() : make->files.size() == files->size(),
                          "make_req: files lost or added");
            for (const auto& [path, content] : make->files)
                fuzz::require(files->contains(path) && (*files)[path] == content, "make_req: a file not as sent");
            if (make->space) fuzz::require(body["space"] == *make->space, "make_req: space not as sent");
            // The files answer's own writer, against the general one.
            json whole = json::object();
            whole["files"] = json(make->files);
            fuzz::require(remix::files_json(make->files) == to_compact(whole), "files_json: not what the JSON writer gives");
        }
        auto set = web::files_req(body);
        if (!set) {
            fuzz::require(set.error().status == 422, "files_req: a refusal that is no 422");
        } else {
            const json& files = body["files"];
            fuzz::require(set->size() == files.size(), "files_req: paths lost or added");
            for (const auto& [path, content] : *set) {
                const json& sent = files[path];
                fuzz::require(content ? sent.is_string() && sent == *content : sent.is_null(),
                              "files_req: a value not as sent");
            }
        }
    }
    auto consent = web::consent_query(text);
    if (!consent) {
        fuzz::require(consent.error().status == 400, "consent_query: a refusal that is no 400");
        return;
    }
    if (!*consent) return;
    const manifest::Access& access = **consent;
    fuzz::require(access.covers(access), "consent_query: an access that does not cover itself");
    auto again = manifest::Access::from_value(access.to_json());
    fuzz::require(again && again->to_json() == access.to_json(), "consent_query: the access does not read back");
}

TARNWICK_FUZZ_TARGET(frames_body) {
    using namespace tarnwick;
    if (size > 65'536) return -1;
    const std::string_view text = fuzz::text_of(data, size);
    owner_readers(text);
    auto read = door::read_frames_body(text);
    if (auto* refused = std::get_if<door::Reply>(&read)) {
        const auto* bytes = std::get_if<door::Reply::Bytes>(&refused->form);
        fuzz::require(bytes && bytes->status == 400, "read_frames_body: a refusal that is no 400");
        fuzz::require(bytes->body == "path: a folder of this space" || bytes->body == "a runtime is: static, frame",
                      "read_frames_body: a refusal in other words");
        return 0;
    }
    const auto& body = std::get<door::FramesBody>(read);
    const space::Runtime runtime = body.frame ? space::Runtime::frame : space::Runtime::static_;
    // The runtime as written, read again as a row of another device says it.
    auto parsed = parse_json(text);
    const json value = parsed ? std::move(*parsed) : json(nullptr);
    std::optional<std::string> said;
    if (value.is_object())
        if (auto found = value.find("runtime"); found != value.end() && found->is_string()) said = found->get<std::string>();
    fuzz::require(daemon::runtime_says(said, runtime), "runtime_says: the door's runtime is not the row's");
    fuzz::require(!daemon::runtime_says(said, body.frame ? space::Runtime::static_ : space::Runtime::frame),
                  "runtime_says: one word names both runtimes");

    auto safe = space::safe_path(body.path);
    if (!safe) return 0;  // refused with 403 before the daemon
    const std::string wire = space::wire_path(*safe);
    fuzz::require(!wire.starts_with('/'), "safe path: a leading /");
    fuzz::require(wire != ".." && !wire.starts_with("../") && wire.find("/../") == std::string::npos &&
                      !wire.ends_with("/.."),
                  "safe path: a .. name");
    fuzz::require(wire.find('\0') == std::string::npos, "safe path: a NUL byte");
    if (wire.empty()) return 0;  // the space folder itself: refused by the daemon

    const std::string name = daemon::folder_session_name(wire);
    fuzz::require(name.size() <= daemon::k_folder_name_chars, "folder name: longer than 64");
    for (char c : name)
        fuzz::require((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_', "folder name: a character outside a-z, 0-9, _");
    fuzz::require(!name.starts_with('_'), "folder name: a leading _");
    const std::string stem = daemon::folder_id_stem(wire);
    fuzz::require(!stem.empty() && (name.empty() ? stem == "site" : stem == name), "folder stem: not its name or site");
    const std::string id = space::Space{}.fresh_session_id(stem);
    fuzz::require(space::check_frame_id(id).has_value(), "fresh id: breaks the frame-id rule");
    fuzz::require(id.starts_with(stem.substr(0, space::k_session_stem_chars)), "fresh id: does not grow from the stem");
    return 0;
}

}  // namespace tarnwick::fuzz::target_frames_body
