/*
 * Answers one door request from start to finish: `dispatch` parses the line, notes the visit, lets
 * `dispatch_inner` produce the reply and then does the bookkeeping around it. `Marks` carries back
 * what the inner step found, which decides the SYNC pause and whether a SYNC counts as a change.
 * The daemon is reached through a weak pointer, locked afresh where it is needed, so a request
 * still gets a reply when the daemon is gone.
 */
#include "door/dispatch.hpp"

#include "diag/meter.hpp"
#include "diag/trace.hpp"
#include "substrate/capability.hpp"
#include "util/utf8.hpp"

namespace tarnwick::door {

namespace {

// 8 lowercase hexadecimal digits that tell one request's trace record from
// the next. They need not be secret: a generator per thread, seeded once
// from fresh random bytes, spares every request a call for new randomness.
std::string random_id() {
    thread_local std::uint64_t state = [] {
        const auto key = hail::CapabilityKey::generate();
        std::uint64_t seed = 0;
        for (std::size_t i = 0; i < 8; ++i) seed = (seed << 8) | key.bytes().data()[i];
        return seed;
    }();
    // splitmix64
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(8, '0');
    // Lowest four bits first and only the low 32 bits of `z`: low bits 0x1234abcd come out as
    // "dcba4321".
    for (std::size_t i = 0; i < 8; ++i) out[i] = digits[(z >> (4 * i)) & 0xf];
    return out;
}

// A File counts by its stated length without being read; a form other than these two, such as
// Watch, counts 0.
std::uint64_t size_out(const Reply& reply) {
    if (const auto* bytes = std::get_if<Reply::Bytes>(&reply.form)) return bytes->body.size();
    if (const auto* file = std::get_if<Reply::File>(&reply.form)) return file->length;
    return 0;
}

// Whether the daemon is to hear of a change. Only a 2xx status counts, so a refused write stays
// silent. SYNC depends on what was marked while it was answered, and a KV write whose first word
// starts with "~" is left out.
bool counts_as_changed(const Line& line, std::uint16_t status, const Marks& marks) {
    if (status < 200 || status > 299) return false;
    const std::string_view first = line.words.empty() ? std::string_view{} : line.words.front();
    const std::string_view verb = line.verb;
    if (verb == "SYNC") return marks.changed;
    if (verb == "POST") return !first.starts_with("/pick") && !first.starts_with("/reveal");
    if (verb == "DELETE" || verb == "FRAME.OPEN" || verb == "PUT.PART" || verb == "PUT") return true;
    if (verb == "KV.PUT" || verb == "KV.DEL" || verb == "KV.ADD") return !first.starts_with('~');
    return false;
}

}  // namespace

std::string trace_label(const Line& line) {
    const std::string_view verb = line.verb;
    if (verb.starts_with("KV.") || verb == "GET" || verb == "PUT" || verb == "HEAD" || verb == "POST" ||
        verb == "DELETE" || verb == "PUT.PART") {
        std::string label(verb);
        label += ' ';
        if (!line.words.empty()) label += line.words.front();
        return label;
    }
    return std::string(verb);
}

Reply dispatch(const LiveSpace& live, std::string_view line_text, std::string_view body, const Ctx& ctx) {
    // Refused before the line is parsed, so an oversized body leaves no visit, no metered bytes
    // and no trace record.
    if (body.size() > k_max_body) return Reply::text(413, "too large");
    const Line line = Line::parse(line_text);
    Access& access = *live.access;
    // Noted before `has_synced` is asked below, so a first SYNC already counts as a copy in its
    // own visit.
    if (line.verb == "SYNC" && line.s) access.note_synced(*line.s);

    std::optional<std::string> named;
    if (auto frame = line.frame(); frame && live.session(*frame)) named = std::string(*frame);

    auto link = live.daemon.lock();
    std::shared_ptr<Visitors> visitors = link ? link->visitors() : nullptr;
    std::optional<std::uint64_t> visit;
    if (visitors) {
        std::optional<Who> who;
        bool copy = false;
        if (line.s) {
            if (auto session = access.peek_session(*line.s))
                who = Who{std::move(session->person), std::move(session->signer), std::string(*line.s)};
            copy = access.has_synced(*line.s);
        }
        auto [noted, id] = visitors->note(ctx.visit, live.address, who, copy, named);
        if (noted) visit = id;
    }
    // From here on a set `visit` implies a non-null `visitors`; the code below tests only the
    // former.
    if (!visit) visitors.reset();
    // Lets go of the daemon before the verb runs and the SYNC pause, so that a slow request does
    // not keep it alive; `visitors` is held on its own.
    link.reset();

    Env& env = access.env();
    const auto start = env.steady_now();
    Marks marks;
    Reply reply = dispatch_inner(live, line, body, ctx, marks);
    // Done before the size and the error text are taken, so the meters and the trace see the body
    // as it is sent.
    if (auto* refused = std::get_if<Reply::Bytes>(&reply.form); refused && refused->status >= 400) {
        auto daemon = live.daemon.lock();
        refused->body = without_local_paths(std::move(refused->body), live.folder,
                                            daemon ? daemon->own_data().parent_path() : std::filesystem::path());
    }

    // The pause falls before `elapsed` is measured, so the traced time includes it.
    if (line.verb == "SYNC" && visit) {
        if (auto pause = visitors->asked_sync(*visit, marks.idle)) env.sleep_for(*pause);
    }
    const std::uint64_t in = body.size() + line_text.size();
    const std::uint64_t out = size_out(reply);
    meter::DOOR_IN += in;
    meter::DOOR_OUT += out;
    if (visit) visitors->moved(*visit, in, out);

    const auto* bytes = std::get_if<Reply::Bytes>(&reply.form);
    // A File or Watch carries no status here and counts as 200, which also passes the 2xx test of
    // `counts_as_changed`.
    const std::uint16_t status = bytes ? bytes->status : 200;
    std::optional<std::string> way, wire;
    if (visit) {
        way = visitors->way_of(*visit);
        wire = visitors->wire_of(*visit);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(env.steady_now() - start).count();
    const std::string error = bytes && status >= 400 ? utf8_replace_bad_runs(bytes->body) : std::string();
    // The host the visit reached this door by; a request outside a visit has none.
    std::optional<std::string_view> host;
    if (visit && ctx.door_name) host = *ctx.door_name;
    trace::access(visit ? std::to_string(*visit) : random_id(), way, wire, host, live.address, trace_label(line),
                  status, static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed)), error);

    if (auto* watch = std::get_if<Reply::Watch>(&reply.form); watch && visit) {
        std::shared_ptr<Watching> held = visitors->watch(*visit, watch->push_frame);
        watch->watching = std::move(held);
    }
    if (counts_as_changed(line, status, marks)) {
        if (auto again = live.daemon.lock()) {
            const std::string_view first = line.words.empty() ? std::string_view{} : line.words.front();
            // A frame's KV change under "d/" is reported for the daemon's home address: `KV.PUT`
            // on "d/x" touches home, on "x" this space. Without a home address it falls back to
            // this space.
            auto home = line.verb.starts_with("KV.") && line.frame() && first.size() >= 2 && first.starts_with("d/")
                            ? again->home_address()
                            : std::nullopt;
            if (home) {
                again->touched(*home, true, true);
            } else {
                bool offer = !line.s || !access.has_synced(*line.s);
                again->touched(live.address, offer, true);
            }
        }
    }
    return reply;
}

}  // namespace tarnwick::door
