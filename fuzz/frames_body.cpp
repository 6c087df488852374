// A "POST /frames" body as the door reads it: the folder and the runtime,
// or one of its two refusals. A folder the door passes on to be run is the
// space's safe path: no ".." name, no leading "/", never under "_meta".

#include <string>

#include "door/session_view.hpp"
#include "fuzz_util.hpp"
#include "model/space_paths.hpp"

namespace tarnwick::fuzz::target_frames_body {

TARNWICK_FUZZ_TARGET(frames_body) {
    using namespace tarnwick;
    if (size > 65'536) return -1;
    auto read = door::read_frames_body(fuzz::text_of(data, size));
    if (auto* refused = std::get_if<door::Reply>(&read)) {
        const auto* bytes = std::get_if<door::Reply::Bytes>(&refused->form);
        fuzz::require(bytes && bytes->status == 400, "read_frames_body: a refusal that is no 400");
        fuzz::require(bytes->body == "path: a folder of this space" || bytes->body == "a runtime is: static, frame",
                      "read_frames_body: a refusal in other words");
        return 0;
    }
    const auto& body = std::get<door::FramesBody>(read);
    auto safe = space::safe_path(body.path);
    if (!safe) return 0;  // refused with 403 before the daemon
    const std::string wire = space::wire_path(*safe);
    fuzz::require(!wire.starts_with('/'), "safe path: a leading /");
    fuzz::require(wire != ".." && !wire.starts_with("../") && wire.find("/../") == std::string::npos &&
                      !wire.ends_with("/.."),
                  "safe path: a .. name");
    fuzz::require(wire.find('\0') == std::string::npos, "safe path: a NUL byte");
    return 0;
}

}  // namespace tarnwick::fuzz::target_frames_body
