/*
 * Answers reads of rows and hands path requests on to the code for files, choosers and frames. A
 * read resolves the key, together with the named session, to a shelf and a key inside it, then
 * replies with copies whose keys carry the shelf's prefix again. Gets, lists and queries build
 * their text while holding the store's lock. A watch holds it just long enough to collect the
 * backlog and join the feed, and leaves delivery to whoever takes the reply.
 */
#include "door/rows_verbs.hpp"

#include "door/pick_verbs.hpp"

#include <limits>

#include "door/files.hpp"
#include "door/frame_request.hpp"

namespace tarnwick::door {

namespace {

using policy::Verb;

std::optional<std::string> session_id(const Asked& a) {
    return a.named_session ? std::optional<std::string>(a.named_session->id) : std::nullopt;
}

Reply json_text(std::string text) { return Reply::bytes(200, "application/json", std::move(text)); }

void append_ops(std::string& out, const std::vector<store::OpRef>& ops, std::string_view presented) {
    out += '[';
    bool first = true;
    for (const auto& op : ops) {
        if (!first) out += ',';
        first = false;
        present(op, presented).append_json_text(out);
    }
    out += ']';
}

// An unsigned decimal with at most one leading '+'; none otherwise.
std::optional<std::uint64_t> decimal(std::string_view word) {
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so a number too large for 64 bits gives none instead of
        // wrapping.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool files_path(std::string_view w) { return w.starts_with("/files/") || w.starts_with("/files?"); }
bool frames_path(std::string_view w) { return w.size() > 7 && w.starts_with("/frames/"); }

}  // namespace

bool chooser_path(std::string_view path) {
    // The query is cut off first, so "/pick?x=1" matches and "/picker" does not.
    path = path.substr(0, path.find('?'));
    if (path == "/pick" || path.starts_with("/pick/")) return true;
    return path == "/link" || path == "/copy" || path == "/relink" || path == "/reveal";
}

// Works on a copy, so the stored operation keeps its inner key: a row stored as "a" and presented
// under "t/x/" goes out as "t/x/a".
store::Op present(const store::OpRef& op, std::string_view presented) {
    store::Op copy(op);
    if (!presented.empty()) copy.key = std::string(presented) + copy.key;
    return copy;
}

bool delivered(const store::OpRef& op, std::string_view prefix, const std::optional<std::string>& session) {
    constexpr std::string_view push = "~push";
    // Ordinary rows need only match the prefix; for a push, the writer also decides who receives
    // it.
    if (op.key != push) return op.key.starts_with(prefix);
    const std::string_view writer = op.writer;
    if (writer == "daemon") return push.starts_with(prefix);
    // A frame's push goes back only to the session whose id follows "frame:" in the writer. An
    // empty prefix is enough here.
    if (writer.starts_with("frame:"))
        return prefix.size() <= 5 && push.starts_with(prefix) && session && *session == writer.substr(6);
    // A member's push must be asked for: a prefix such as "~" or "~push" gets it, while an empty
    // prefix, which matches every ordinary row, does not.
    if (writer.starts_with("member:did:"))
        return !prefix.empty() && prefix.size() <= 5 && prefix.front() == '~' && push.starts_with(prefix);
    return false;
}

// Only a session's own state and its own tables have such a word, as in "o:s1" or "o:s1/notes";
// other shelves give none.
std::optional<std::string> own_word(const Shelf& shelf) {
    if (const auto* own = std::get_if<Shelf::Own>(&shelf.value)) return "o:" + own->session;
    if (const auto* table = std::get_if<Shelf::OwnTable>(&shelf.value))
        return "o:" + table->session + "/" + table->table;
    return std::nullopt;
}

// Lenient on purpose of its result: a body that is no JSON object keeps every default, and a field
// of the wrong type, such as a limit of -5, keeps its own.
QueryAsked query_asked(std::string_view body) {
    QueryAsked asked;
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return asked;
    if (auto where = parsed->find("where"); where != parsed->end() && where->is_object()) asked.where = *where;
    if (auto limit = parsed->find("limit"); limit != parsed->end() && limit->is_number_unsigned())
        asked.limit = limit->get<std::size_t>();
    if (auto offset = parsed->find("offset"); offset != parsed->end() && offset->is_number_unsigned())
        asked.offset = offset->get<std::size_t>();
    return asked;
}

Reply verb_path(Asked& a) {
    const std::string_view w = a.first_word;
    // Chooser paths are served to GET alone; under another verb they end in the 400.
    if (a.verb == Verb::GET) {
        if (files_path(w)) return files_verb(a);
        if (chooser_path(w)) return pick_request(a);
        if (frames_path(w)) return verb_frame_request(a);
        return Reply::text(404, "a space serves /files/\u2026 and /frames/<id>/\u2026");
    }
    if (a.verb == Verb::PUT_PART) return files_path(w) ? files_verb(a) : Reply::text(400, "bad request");
    if (files_path(w)) return files_verb(a);
    return frames_path(w) ? verb_frame_request(a) : Reply::text(400, "bad request");
}

Reply verb_kv_read(Asked& a) {
    auto [shelf, shelf_key] = shelf_of(session_id(a), a.key);
    if (a.verb == Verb::KV_QUERY && !std::holds_alternative<Shelf::Table>(shelf.value))
        return Reply::text(400, "a query is asked of a table: t/<table>/");
    const std::string presented = shelf.presented();
    auto store = a.live.shelf_if_any(shelf);
    if (!store) return Reply::text(500, store.error().message);
    // A store that does not exist reads as an empty one, and reading does not create it.
    if (!*store) {
        if (a.verb == Verb::KV_GET) return Reply::text(404, "no such key");
        if (a.verb == Verb::KV_LIST) return json_text("[]");
        return json_text(R"({"rows":[],"total":0})");
    }
    auto held = (*store)->lock();
    if (a.verb == Verb::KV_GET) {
        auto op = held->get(shelf_key);
        if (!op) return Reply::text(404, "no such key");
        return json_text(present(*op, presented).to_json_text());
    }
    std::string out;
    if (a.verb == Verb::KV_LIST) {
        append_ops(out, held->list(shelf_key), presented);
        return json_text(std::move(out));
    }
    QueryAsked asked = query_asked(a.body);
    auto result = held->query(shelf_key, asked.where, asked.limit, asked.offset);
    out = R"({"rows":)";
    append_ops(out, result.rows, presented);
    out += R"(,"total":)" + std::to_string(result.total) + "}";
    return json_text(std::move(out));
}

Reply verb_kv_watch(Asked& a) {
    const std::string_view second = a.line.words.size() > 1 ? a.line.words[1] : std::string_view{};
    // A missing or malformed second word counts as 0, so it is not refused.
    const std::uint64_t since = decimal(second).value_or(0);
    auto [shelf, shelf_key] = shelf_of(session_id(a), a.key);
    // A caller who may not write opens no store: watching creates nothing.
    const bool writer = a.role && a.role->role > roles::Role::viewer;
    auto store = writer ? a.live.shelf(shelf) : a.live.shelf_if_any(shelf);
    if (!store) return Reply::text(500, store.error().message);
    // The feed starts as a fresh one that nothing here sends on, so a watch without a store is
    // still a complete reply with an empty backlog.
    Reply::Watch watch{.backlog = {},
                       .match_prefix = shelf_key,
                       .shown_prefix = shelf.presented(),
                       .push_frame = session_id(a),
                       .watching = nullptr,
                       .feed = tarnwick::Broadcast<store::Op>(1).subscribe()};
    if (*store) {
        // The backlog and the subscription are taken under one hold; with a gap between them, a
        // row appended there would be in neither.
        auto held = (*store)->lock();
        for (const auto& op : held->since(since))
            if (op.key.starts_with(shelf_key)) watch.backlog.emplace_back(op);
        watch.feed = held->subscribe();
    }
    return Reply{std::move(watch)};
}

}  // namespace tarnwick::door
