#include "door/run_folder_verb.hpp"

#include "door/row_writes.hpp"
#include "door/session_view.hpp"

namespace tarnwick::door {

bool said_yes(const Asked& a, std::string_view path, std::string_view runtime) {
    const bool keeps = a.replica == ReplicaState::own ? a.owner : a.replica == ReplicaState::copy_keeper;
    if (!keeps || !a.person) return false;
    const AuthorWords words = author_words(a.line);
    if (!words.at || !words.sig) return false;
    return signed_by_author(a.live.address, a.live.access->env().now_ms(), *a.person, a.signer.value_or(*a.person),
                            a.delegation, "~run/" + std::string(path), runtime, words)
        .has_value();
}

Reply verb_post_frames(Asked& a) {
    bool yes = false;
    if (auto read = read_frames_body(a.body); auto* body = std::get_if<FramesBody>(&read))
        yes = said_yes(a, body->path, body->frame ? "frame" : "static");
    return serve_request(a.live, a.body, yes, a.person);
}

}  // namespace tarnwick::door
