/*
 * Takes one request through an ordered chain of steps, where a step either returns a reply or adds
 * to a single Asked that later steps and the verb read. A published link's request leaves at the
 * first step. The rest have their session, role and key looked up, must prove the link, are
 * matched to a policy rule, and then meet the tests on tier, keys and chats. The order carries
 * meaning, since the later tests read the role, path frame and rule found before them. The Ctx
 * builders settle beforehand which steps apply, through fields such as linked, rotated and tiered.
 */
#include "door/gate.hpp"

#include <filesystem>

#include "door/forward.hpp"
#include "door/published_request.hpp"
#include "door/published_view.hpp"
#include "model/row_auth.hpp"
#include "store/shelf.hpp"

namespace tarnwick::door {

namespace {

using policy::Verb;

Reply refuse(std::uint16_t status, std::string_view sentence) { return Reply::text(status, std::string(sentence)); }

bool is_method(std::string_view verb) {
    return verb == "POST" || verb == "DELETE" || verb == "GET" || verb == "PUT" || verb == "PATCH";
}

bool kv_write(Verb verb) { return verb == Verb::KV_PUT || verb == Verb::KV_DEL || verb == Verb::KV_ADD; }

std::optional<std::string> session_id_of(const std::shared_ptr<FrameRun>& run) {
    return run ? std::optional<std::string>(run->id) : std::nullopt;
}

// Whether a table's log is kept on this device, without creating it.
bool table_here(const LiveSpace& live, const std::string& table) {
    // A table without paths, or an error while looking, counts as absent: this overload of exists
    // returns false instead of throwing.
    auto paths = shelf_paths(live.folder, Shelf{Shelf::Table{table}});
    std::error_code ignored;
    return paths && std::filesystem::exists(paths->log, ignored);
}

// Step 9: the space's access tier.
std::optional<Reply> tier_refusal(const Asked& a, bool look) {
    switch (a.live.access->tier.get()) {
        case space::Tier::own: {
            // A look passes here without being the owner; the members tier below asks for a role,
            // and a look alone does not satisfy it.
            if (a.owner || look) return std::nullopt;
            bool trial = a.live.space.read([](const space::Space& record) { return record.trial; });
            // Both refusals are 403. Only the sentence differs, to tell a signed-out browser on
            // this machine that signing in is the next step.
            if (!a.person && a.ctx.this_machine && trial)
                return refuse(403, "this trial opens to a browser on this computer once it signs in");
            return refuse(403, "this space belongs to whoever keeps this device");
        }
        case space::Tier::members:
            if (a.role) return std::nullopt;
            return refuse(403, "members only");
        case space::Tier::open: return std::nullopt;
    }
    return std::nullopt;
}

// The caller keeps the copy when their did is among the daemon's owner dids. With the daemon gone
// or nobody signed in that cannot be shown, so the result is copy_other.
ReplicaState replica_state(const Asked& a) {
    bool copy = a.live.space.read([](const space::Space& record) { return record.replica.has_value(); });
    if (!copy) return ReplicaState::own;
    auto link = a.live.daemon.lock();
    if (!link || !a.person) return ReplicaState::copy_other;
    for (const auto& did : link->owner_dids())
        if (did == *a.person) return ReplicaState::copy_keeper;
    return ReplicaState::copy_other;
}

// Step 14: what a KV verb's key may reach.
std::optional<Reply> kv_key_refusal(const Asked& a) {
    auto [shelf, shelf_key] = shelf_of(session_id_of(a.named_session), a.key);
    if (std::holds_alternative<Shelf::Own>(shelf.value) || std::holds_alternative<Shelf::OwnTable>(shelf.value))
        return refuse(403, "a session's own keys are its backend's: ask the frame");
    // Reserved keys pass here because a write to one was already held to k_row_rule in step 8.
    if (std::holds_alternative<Shelf::Rows>(shelf.value) && !a.key.starts_with('~') && !roles::is_reserved(a.key))
        return refuse(403, "a page writes rows of a table, and nothing beside them");
    return std::nullopt;
}

// Step 15: a request sealed with a session's own key stays in that session.
std::optional<Reply> session_key_refusal(const Asked& a) {
    // Call this only when keyed_session is set: it is dereferenced without a test.
    const std::string& keyed = *a.ctx.keyed_session;
    if (a.verb == Verb::HELLO || a.verb == Verb::ME) return std::nullopt;
    // This is an answer, not a refusal: the 200 leaves through the same early return in
    // dispatch_inner, so the verb switch is not reached.
    if (a.verb == Verb::SPACE)
        return Reply::json(200, published_view(a.live, a.live.space.get(), std::nullopt, keyed));
    const bool same = a.named_session && a.named_session->id == keyed;
    if (a.verb.is_kv() && same) {
        // Keys on other shelves, and rows without a leading '~', drop through to the 403 at the
        // end.
        auto [shelf, shelf_key] = shelf_of(keyed, a.key);
        if (std::holds_alternative<Shelf::Table>(shelf.value) || std::holds_alternative<Shelf::FrameData>(shelf.value) ||
            (std::holds_alternative<Shelf::Rows>(shelf.value) && a.key.starts_with('~')))
            return std::nullopt;
    }
    if ((a.verb == Verb::MANIFEST || a.verb == Verb::FILES || a.verb == Verb::SRC) &&
        (a.first_word == keyed || same))
        return std::nullopt;
    if (a.verb == Verb::FRAME_CARD && same) return std::nullopt;
    // Method lines name their session in the path, so path_frame is compared: the key of session
    // s1 opens /frames/s1/x and is refused on /frames/s2/x.
    if (a.path_frame && *a.path_frame == keyed) return std::nullopt;
    return refuse(403, "a session's key reaches only that session");
}

}  // namespace

Ctx Ctx::wire(bool linked, std::optional<PublishedTarget> published, std::optional<std::string> keyed_session,
              std::shared_ptr<const std::string> door_name, bool local, bool this_machine, VisitOf visit) {
    Ctx ctx;
    ctx.visit = visit;
    ctx.published = std::move(published);
    // Must come before the move below, which takes the id's text away: session s1 gives the scope
    // frames/s1.
    if (keyed_session) ctx.scope = "frames/" + *keyed_session;
    ctx.keyed_session = std::move(keyed_session);
    ctx.door_name = std::move(door_name);
    ctx.linked = linked;
    ctx.local = local;
    ctx.this_machine = this_machine;
    return ctx;
}

// Exactly one of linked and rotated ends up true. With current false, steps 4 and 5 let through
// only a person with a role, or a HELLO.
Ctx Ctx::sealed(bool current, std::optional<PublishedTarget> published, std::optional<std::string> keyed_session,
                std::shared_ptr<const std::string> door_name, bool local, bool this_machine, VisitOf visit) {
    Ctx ctx = wire(current, std::move(published), std::move(keyed_session), std::move(door_name), local, this_machine,
                   visit);
    ctx.rotated = !current;
    return ctx;
}

// Sets published_space and leaves published empty, so dispatch_inner puts the request through the
// gate instead of handing it to published_request. With tiered false, step 9 is skipped.
Ctx Ctx::confined(const PublishedTarget& target, bool tiered, std::shared_ptr<const std::string> door_name) {
    Ctx ctx;
    ctx.published_space = target.space;
    ctx.scope = target.target;
    ctx.reach = target.reach;
    ctx.door_name = std::move(door_name);
    ctx.linked = true;
    ctx.tiered = tiered;
    return ctx;
}

// Counts as linked, so no further link proof is asked, but tiered keeps its default of true and
// the space's tier still applies.
Ctx Ctx::origin(bool head) {
    Ctx ctx;
    ctx.linked = true;
    ctx.local = true;
    ctx.this_machine = true;
    ctx.head = head;
    return ctx;
}

// The views point into path or at a literal, so path must outlive them. /frames/ab/x?q=1 gives ab
// and /x?q=1, while /frames/ab?q=1 gives ab and a plain /.
std::pair<std::string_view, std::string_view> frame_path(std::string_view path) {
    constexpr std::string_view frames = "/frames/";
    // substr throws when its start lies past the end; the clamp turns a path shorter than the
    // prefix into an empty id.
    std::string_view tail = path.substr(std::min(frames.size(), path.size()));
    const std::size_t end = std::min(tail.find_first_of("/?"), tail.size());
    std::string_view rest = tail.substr(end);
    if (rest.empty() || rest.front() == '?') rest = "/";
    return {tail.substr(0, end), rest};
}

Reply no_handler(Verb verb) { return Reply::text(500, std::string(verb.as_str()) + " has no handler at this door"); }

Reply daemon_failed(const Error& error) {
    return Reply::text(error.kind == ErrorKind::unavailable ? 503 : 500, error.message);
}

Reply dispatch_inner(const LiveSpace& live, const Line& line, std::string_view body, const Ctx& ctx, Marks& marks) {
    // 1. A published link's requests are its handler's.
    if (ctx.published) return published_request(live, line.text, body, ctx, *ctx.published);

    // Asked holds references and views into these arguments, so it must not outlive this call.
    Asked a(live, line, body, ctx, marks);
    a.first_word = line.words.empty() ? std::string_view{} : line.words.front();
    // 2. Who is asking.
    if (line.s) {
        auto session = live.access->session_for(*line.s);
        // Lapsed sessions are tried for KEY.DATA alone, compared as raw text because the verb is
        // parsed only in step 6. For other verbs a token without a session leaves the caller
        // unknown, not refused.
        if (!session && line.verb == "KEY.DATA") {
            session = live.access->lapsed_for(*line.s);
            a.lapsed = session.has_value();
        }
        if (session) {
            a.person = std::move(session->person);
            a.signer = std::move(session->signer);
            a.delegation = std::move(session->delegation);
        }
    }
    // 3. The facts.
    a.key = unwire_key(a.first_word);
    if (a.person) a.role = live.access->role_of(*a.person);
    a.member = a.role.has_value();
    a.owner = a.role && a.role->role == roles::Role::owner;
    const bool look = ctx.this_machine && a.person && live.access->is_look(*a.person);
    if (line.f) a.named_session = live.session(*line.f);

    // 4, 5. The link proof.
    const bool hello = line.verb == "HELLO";
    // A person with a role keeps working under the previous key, and HELLO passes without one.
    // With rotated set and no role, a KV_PUT stops here and a HELLO goes on.
    if (ctx.rotated && !a.role && !hello) return refuse(403, "this link was rotated");
    if (!ctx.linked && !(ctx.rotated && (a.role || hello))) return refuse(401, "link required");

    // 6. The verb.
    auto verb = Verb::parse(line.verb);
    // Parsed after the link proof, so a caller who fails that proof gets 401 or 403 whether or not
    // the verb exists.
    if (!verb) return refuse(400, "bad request");
    a.verb = *verb;

    // 7. Path and key kinds.
    a.rule_path = a.first_word;
    if (is_method(line.verb) && a.first_word.size() >= 8 && a.first_word.starts_with("/frames/")) {
        auto [frame, rest] = frame_path(a.first_word);
        a.path_frame = std::string(frame);
        // The rule is looked up without the frame id: GET /frames/ab/x is matched as /x.
        a.rule_path = rest;
    }
    // Only writes are marked; a read of a reserved key stays under its own verb's rule.
    if (kv_write(a.verb)) a.reserved = roles::is_reserved(a.key);
    if (a.verb == Verb::KV_PUT || a.verb == Verb::KV_DEL) {
        auto [shelf, shelf_key] = shelf_of(std::nullopt, a.key);
        if (const auto* table = std::get_if<Shelf::Table>(&shelf.value)) {
            if (auto author = roles::chat_row_author(table->name, shelf_key)) {
                a.chat_author = std::string(*author);
                a.chat_table = table->name;
            }
        }
    }

    // 8. The rule.
    std::string_view rule_verb = a.verb.as_str();
    // Reserved wins when a key is also a chat row, but the author test in step 13 still runs.
    if (a.reserved) {
        rule_verb = policy::k_row_rule;
    } else if (a.chat_author) {
        rule_verb = policy::k_chat_rule;
    }
    a.rule = policy::rule_for(rule_verb, a.rule_path);
    if (!a.rule) return refuse(400, "bad request");

    // 9. The access tier.
    if (a.rule->in_space && ctx.tiered) {
        if (auto refusal = tier_refusal(a, look)) return std::move(*refusal);
    }
    // 10, 11. The rule's own test.
    a.replica = replica_state(a);
    // keeps_device stays empty when the space is no copy, which differs from false, a copy whose
    // caller does not keep it.
    policy::Caller caller{a.role, std::nullopt, a.person.has_value()};
    if (a.replica != ReplicaState::own) caller.keeps_device = a.replica == ReplicaState::copy_keeper;
    std::optional<bool> page;
    if (a.path_frame) page = live.draws(*a.path_frame);
    if (auto refusal = a.rule->admits(caller, page)) return refuse(refusal->status, refusal->message);
    // 12. A chooser of a frame kept in the space's own files.
    if (a.rule->page_only && a.rule->who == policy::Who::keeper_only && a.path_frame &&
        live.held_layout(*a.path_frame))
        return refuse(403,
                      "this space is drawn by a frame kept in its own files, which does not reach this computer's "
                      "disk: do that from the control room");
    // 13. Chat rows are their authors'.
    if (a.chat_author) {
        // The author is held without the prefix: abc matches only the person did:dht:abc. No role
        // is exempt, not even the owner's.
        if (!a.person || *a.person != "did:dht:" + *a.chat_author) return refuse(403, "a chat's row is its author's alone");
        bool above_viewer = a.role && a.role->role > roles::Role::viewer;
        // Viewers and callers without a role may write only where the table's log already exists;
        // a higher role is not held to that.
        if (!above_viewer && !table_here(live, *a.chat_table)) return refuse(403, "this chat is not here");
    }
    // 14, 15. Keys of KV verbs, and session keys.
    if (a.verb.is_kv()) {
        if (auto refusal = kv_key_refusal(a)) return std::move(*refusal);
    }
    if (ctx.keyed_session) {
        if (auto refusal = session_key_refusal(a)) return std::move(*refusal);
    }
    // 16. A large table this device leaves to others.
    if (a.verb.is_kv()) {
        auto [shelf, shelf_key] = shelf_of(session_id_of(a.named_session), a.key);
        const auto* table = std::get_if<Shelf::Table>(&shelf.value);
        auto link = live.daemon.lock();
        // Comes last, so a request is passed on only after the tests above. Without a daemon link
        // the verb runs here. The final flag is false only for copy_other.
        if (table && link && link->large_away(live.address, table->name))
            return large_through_a_keeper(live, table->name, line.text, body, a.verb,
                                          a.replica != ReplicaState::copy_other);
    }
    // 17. The verb.
    return answer(a);
}

}  // namespace tarnwick::door
