#pragma once
// The gate every door request passes before its verb runs: who is asking
// (the session of the `s:` token, their role, whether they hold a look),
// how the request proved its right to the space, the verb and its rule in
// the static table, the space's access tier and the door's own limits on
// keys, chats, session keys and frame-bound requests. A refusal is an
// ordinary reply, a status and one fixed sentence. Also `Ctx`, the context
// each transport builds for a request, and `Asked`, what the gate found,
// which the verbs read.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "door/line.hpp"
#include "door/live_space.hpp"
#include "door/reply.hpp"
#include "door/visitors.hpp"
#include "model/door_rules.hpp"
#include "model/verbs.hpp"

namespace tarnwick::net {
class Session;
}

namespace tarnwick::door {

struct Ctx {
    VisitOf visit;
    std::optional<PublishedTarget> published;
    std::optional<std::string> published_space;
    std::optional<std::string> scope;
    std::optional<std::string> keyed_session;
    std::optional<space::Reach> reach;
    std::shared_ptr<const std::string> door_name;
    std::shared_ptr<net::Session> conn;
    // The requester's peer group (`peer_group`), which bounds the sign-ins
    // one stranger may hold; empty where the carrier knows no peer.
    std::string peer;
    bool linked = false;
    bool rotated = false;
    bool local = false;
    bool this_machine = false;
    bool tiered = true;
    // The request was a HEAD, sent on as GET.
    bool head = false;

    static Ctx wire(bool linked, std::optional<PublishedTarget> published, std::optional<std::string> keyed_session,
                    std::shared_ptr<const std::string> door_name, bool local, bool this_machine, VisitOf visit);
    // `current`: opened by the space's current key, a session's own key or a
    // published target's key; false when only the previous key opened it.
    static Ctx sealed(bool current, std::optional<PublishedTarget> published,
                      std::optional<std::string> keyed_session, std::shared_ptr<const std::string> door_name,
                      bool local, bool this_machine, VisitOf visit);
    static Ctx confined(const PublishedTarget& target, bool tiered, std::shared_ptr<const std::string> door_name);
    // A page request of a frame origin on this computer's loopback
    // listener: no published target, no session key, no visit counted.
    static Ctx origin(bool head);
};

// The two marks a verb may set for the request's bookkeeping.
struct Marks {
    bool changed = false;
    bool idle = false;
};

// Where a copy kept for someone else stands with the caller.
enum class ReplicaState { own, copy_keeper, copy_other };

// What the gate established; fixed once the verb runs.
struct Asked {
    Asked(const LiveSpace& live_space, const Line& request_line, std::string_view request_body, const Ctx& context,
          Marks& request_marks)
        : live(live_space), line(request_line), body(request_body), ctx(context), marks(request_marks) {}

    const LiveSpace& live;
    const Line& line;
    std::string_view body;
    const Ctx& ctx;
    Marks& marks;

    policy::Verb verb = policy::Verb::HELLO;
    std::string_view first_word;
    std::string key;  // the first word with its wire escapes undone
    std::optional<std::string> person;
    std::optional<std::string> signer;
    std::optional<std::string> delegation;
    bool lapsed = false;
    std::optional<roles::Member> role;
    bool member = false;
    bool owner = false;
    std::shared_ptr<FrameRun> named_session;
    std::optional<std::string> path_frame;
    std::string_view rule_path;
    std::optional<std::string> chat_author;
    std::optional<std::string> chat_table;
    bool reserved = false;
    ReplicaState replica = ReplicaState::own;
    const policy::Rule* rule = nullptr;
};

// The frame id a "/frames/<id>..." path names and the rest of the path,
// query kept, that the rule lookup uses ("/" when nothing follows the id).
std::pair<std::string_view, std::string_view> frame_path(std::string_view path);

// The gate, then the verb. Never fails: every refusal is a reply.
Reply dispatch_inner(const LiveSpace& live, const Line& line, std::string_view body, const Ctx& ctx, Marks& marks);

// The verb switch: what the door answers for an admitted request.
Reply answer(Asked& asked);

// "<VERB> has no handler at this door", 500: a verb the gate admitted that
// no handler takes, a defect of ours.
Reply no_handler(policy::Verb verb);
// A call into the daemon that failed, with its sentence: 503 when the daemon
// is gone or none is behind this door, else 500.
Reply daemon_failed(const Error& error);

}  // namespace tarnwick::door
