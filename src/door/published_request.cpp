/*
 * Answers a request that came in through a published link and holds it to what that link covers.
 * published_request confirms that the thing is still published, splits the line into words, signs
 * in a HELLO and checks membership where the link asks for it. ME, SPACE and HELLO are then
 * answered for any kind of link, while other verbs go to frame_target or files_target. What those
 * let through runs in dispatch under a confined context, in several cases with a line rebuilt here
 * from the checked parts.
 */
#include "door/published_request.hpp"
#include "door/published_view.hpp"

#include <filesystem>
#include <vector>

#include "door/dispatch.hpp"
#include "door/sign_in.hpp"
#include "rows/published.hpp"

namespace tarnwick::door {

namespace {

using space::Reach;

Reply refuse(std::uint16_t status, std::string_view sentence) { return Reply::text(status, std::string(sentence)); }

constexpr std::string_view k_not_covered = "a published link reaches only what was published";

// A bare "s:" counts as named too, and gives an empty value.
bool named_word(std::string_view word, std::string_view name) { return word.size() >= 2 && word.starts_with(name); }

// The pieces are views into `line`, which has to outlive them and the Words built from them.
std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> out;
    while (!line.empty()) {
        // The last word has no blank after it, so npos is brought down to the length. Runs of
        // blanks give no empty words: "GET  /files " splits into "GET" and "/files".
        const std::size_t blank = std::min(line.find(' '), line.size());
        if (blank > 0) out.push_back(line.substr(0, blank));
        line.remove_prefix(std::min(blank + 1, line.size()));
    }
    return out;
}

std::string_view trim_slashes(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    return path;
}

// Whether the thing is still published as the link was: same kind, and for
// link and members reaches the same generation.
std::optional<Reply> publish_refusal(const space::Published& published, const space::Space& record,
                                     const PublishedTarget& target) {
    std::optional<Reach> reach;
    // A link to the files names no single thing, so one open entry is enough and the link's own
    // reach is not compared.
    if (target.target == "files") {
        for (const auto& [path, one] : published.files)
            if (one.kind() == Reach::Kind::open) return std::nullopt;
        return refuse(404, "nothing here is open");
    }
    if (target.target.starts_with("frames/")) {
        // Drops the 7 characters of "frames/" to leave the session id.
        reach = published.reach_of_session(record, std::string_view(target.target).substr(7));
    } else {
        reach = published.reach_of(target.target);
    }
    if (!reach) return refuse(404, "this is no longer published");
    // Still published, but with another reach than the link was made for: this gets 403 with the
    // rotated sentence, where a thing no longer published gets 404.
    if (*reach != target.reach) return refuse(403, k_link_rotated);
    return std::nullopt;
}

// The words of one request as the published link reads them.
struct Words {
    std::string_view verb;
    std::string_view argument;  // the second word, or empty
    std::optional<std::string_view> s;
    std::optional<std::string_view> f;
    std::vector<std::string_view> positional;  // after the verb, less s:, f:, o: words
    bool http = false;
};

Words words_of(std::string_view line) {
    Words w;
    auto all = split_blanks(line);
    if (all.empty()) return w;
    w.verb = all[0];
    // The second word is taken whatever it is: "TREE s:abc" has the argument "s:abc" and no
    // positional words, while "TREE docs s:abc" has "docs" as both.
    if (all.size() > 1) w.argument = all[1];
    for (std::size_t i = 1; i < all.size(); ++i) {
        const auto word = all[i];
        if (named_word(word, "s:")) {
            // The first s: word counts and later ones are dropped; f: works the same way.
            if (!w.s) w.s = word.substr(2);
        } else if (named_word(word, "f:")) {
            if (!w.f) w.f = word.substr(2);
        } else if (!named_word(word, "o:")) {
            w.positional.push_back(word);
        }
    }
    w.http = w.verb == "GET" || w.verb == "PUT" || w.verb == "POST" || w.verb == "PATCH" || w.verb == "DELETE";
    return w;
}

// The argument unless it is a session or frame word.
std::string_view plain_argument(const Words& w) {
    // Makes "TREE s:abc" a request for the tree with no path, not for a path called "s:abc".
    if (named_word(w.argument, "s:") || named_word(w.argument, "f:")) return {};
    return w.argument;
}

// Whether the request is about session `id`'s own pages, files or cards.
bool names_session(const Words& w, std::string_view id) {
    if (w.http && w.argument.starts_with("/frames/")) return frame_path(w.argument).first == id;
    // A missing f: word equals no id, so such a request has to name the session as its argument.
    if (w.verb == "SRC" || w.verb == "FILES" || w.verb == "MANIFEST") return w.argument == id || w.f == id;
    return w.verb == "FRAME.CARD" && w.f == id;
}

// A KV request of session `id` for an openly published table, or the
// space's "~" rows.
bool kv_passes(const Words& w, std::string_view id, const space::Published& published) {
    if (!w.verb.starts_with("KV.") || w.f != id) return false;
    const std::string key = unwire_key(w.argument);
    auto [shelf, inner] = shelf_of(std::string(id), key);
    if (const auto* table = std::get_if<Shelf::Table>(&shelf.value)) {
        // A table is judged by the row over its file: "votes" is looked up as "votes.table.jsonl".
        // Reach for members is not enough here, even on a members link.
        auto over = published.row_over(table->name + ".table.jsonl");
        return over && over->second.kind() == Reach::Kind::open;
    }
    return std::holds_alternative<Shelf::Rows>(shelf.value) && key.starts_with('~');
}

Reply frame_target(const LiveSpace& live, std::string_view line, std::string_view body, const Ctx& confined,
                   const Words& w, std::string_view id, const space::Published& published) {
    // Requests about the session itself, and the KV requests it may make, go on with their line
    // and body as they came.
    if (names_session(w, id) || kv_passes(w, id, published)) return dispatch(live, line, body, confined);
    const bool files_get = w.verb == "GET" && w.argument.starts_with("/files/");
    if (!files_get && w.verb != "TREE") return refuse(403, k_not_covered);
    const std::string_view argument = w.verb == "TREE" ? plain_argument(w) : w.argument;
    std::string_view path = files_get ? argument.substr(7) : argument;
    // The query is cut off for the check alone; the line sent on below keeps the argument whole.
    path = path.substr(0, std::min(path.find('?'), path.size()));
    auto decoded = percent_decode(path);
    if (!decoded) return refuse(403, k_not_covered);
    const std::string_view inside = trim_slashes(*decoded);
    bool reached = false;
    // TREE is let through by reaches(), while GET needs a row over the path that is open.
    if (w.verb == "TREE") {
        reached = published.reaches(inside);
    } else {
        auto over = published.row_over(inside);
        reached = over && over->second.kind() == Reach::Kind::open;
    }
    if (!reached) return refuse(403, k_not_covered);
    // The session comes from the link, not from the caller's f: word. The caller's other words and
    // the body are left behind.
    return dispatch(live, std::string(w.verb) + " " + std::string(argument) + " f:" + std::string(id), {}, confined);
}

Reply files_target(const LiveSpace& live, std::string_view line, std::string_view body, const Ctx& confined,
                   const Words& w, const std::string& suffix, const space::Space& record) {
    std::error_code error;
    // With the error code a missing folder counts as no folder and does not throw.
    const bool folder = std::filesystem::is_directory(live.folder, error);
    const std::string_view arg = w.argument;
    if (w.verb == "GET" && (arg == "/files" || arg.starts_with("/files/") || arg.starts_with("/files?"))) {
        const std::size_t question = std::min(arg.find('?'), arg.size());
        const std::string_view query = arg.substr(question);
        // For "/files/a/b?x" the question mark is at 10, so the name is "a/b". For "/files" the
        // length 6 caps the offset, which gives an empty name.
        const std::string_view raw = arg.substr(0, question).substr(std::min<std::size_t>(7, question));
        auto decoded = percent_decode(raw);
        if (!decoded) return refuse(400, "bad name");
        const std::string path(trim_slashes(*decoded));
        // Without a folder there are no names to look under, so only the request with an empty
        // path goes on.
        if (!folder && !path.empty()) return refuse(404, "not found");
        // The name is encoded anew because a line is split at blanks: "a%20b" decoded and sent as
        // it is would become two words.
        return dispatch(live, "GET /files/" + percent_encode(path) + std::string(query) + suffix, {}, confined);
    }
    if (w.verb == "TREE" && folder) {
        auto decoded = percent_decode(plain_argument(w));
        if (!decoded) return refuse(400, "bad name");
        return dispatch(live, "TREE " + percent_encode(trim_slashes(*decoded)) + suffix, {}, confined);
    }
    // A files link also serves the sessions that are sites; a GET gets here when it is not for
    // /files. TREE without a folder falls through to the refusal.
    if (w.verb == "MANIFEST" || w.verb == "GET") {
        for (const auto& session : record.sessions)
            if (session.site() && names_session(w, session.id)) return dispatch(live, line, body, confined);
    }
    return refuse(403, k_not_covered);
}

}  // namespace

Reply published_request(const LiveSpace& live, std::string_view line, std::string_view body, const Ctx& ctx,
                        const PublishedTarget& target) {
    const space::Space record = live.space.get();
    space::Published published;
    // Without rows `published` stays empty, and a files link then finds nothing open. The block
    // ends the hold on the rows before any dispatch.
    if (live.rows) {
        auto rows = live.rows->lock();
        published = space::Published::of(*rows);
    }
    if (auto refusal = publish_refusal(published, record, target)) return std::move(*refusal);

    const std::string_view thing = target.target;
    const std::string_view first = thing.substr(0, std::min(thing.find('/'), thing.size()));
    const bool files = first == "files";
    // "frames/ab" gives "ab". The offset is capped because substr throws when it starts past the
    // end, as it would for a thing shorter than 7 characters.
    const std::string_view session_id = files ? std::string_view{} : thing.substr(std::min<std::size_t>(7, thing.size()));
    if (!files && (first != "frames" || record.session(session_id) == nullptr))
        return refuse(404, "this is no longer published");

    const Words w = words_of(line);
    const bool members = target.reach.kind() == Reach::Kind::members;
    const Ctx confined = Ctx::confined(target, members, ctx.door_name);

    json signed_in = json::object();
    std::string token = w.s ? std::string(*w.s) : std::string();
    // HELLO signs in when it has words of its own; a bare HELLO skips this and is answered below
    // with what the s: token gives.
    if (w.verb == "HELLO" && !w.positional.empty()) {
        auto word = [&](std::size_t i) { return i < w.positional.size() ? w.positional[i] : std::string_view{}; };
        auto delegation = w.positional.size() > 3 ? std::optional<std::string_view>(w.positional[3]) : std::nullopt;
        auto result = sign_in(live, confined, word(0), word(1), word(2), delegation);
        if (auto* refused = std::get_if<Reply>(&result)) return std::move(*refused);
        signed_in = std::move(std::get<json>(result));
        const auto given = signed_in.find("token");
        // From here on the token is the one just issued, not the one in the s: word.
        token = given != signed_in.end() && given->is_string() ? given->get<std::string>() : std::string();
    }
    // Comes after the sign-in so that a HELLO is judged by its new token. The session must exist
    // and its person must still hold a role.
    if (members) {
        auto session = live.access->session_for(token);
        if (!session || !live.access->role_of(session->person)) return refuse(403, "members only");
    }
    std::string suffix;
    if (w.s) {
        suffix = " s:" + std::string(*w.s);
    } else if (!token.empty()) {
        suffix = " s:" + token;
    }

    if (w.verb == "ME") return dispatch(live, "ME" + suffix, {}, confined);
    // Built on demand, as only SPACE and HELLO need it. A files link lands on the empty path,
    // other links on their session.
    const auto landing = [&] {
        return files ? published_view(live, record, std::string(), std::nullopt)
                     : published_view(live, record, std::nullopt, std::string(session_id));
    };
    if (w.verb == "SPACE") return Reply::json(200, landing());
    if (w.verb == "HELLO") {
        Reply me = dispatch(live, "ME" + suffix, {}, confined);
        // ME's reply is read back to nest it in HELLO's answer. A reply in another form, or one
        // that does not parse, becomes null and HELLO still answers 200.
        const auto* me_bytes = std::get_if<Reply::Bytes>(&me.form);
        auto me_json = me_bytes ? parse_json(me_bytes->body) : Result<json>(json(nullptr));
        signed_in["me"] = me_json ? std::move(*me_json) : json(nullptr);
        signed_in["space"] = landing();
        return Reply::json(200, signed_in);
    }
    if (!files) return frame_target(live, line, body, confined, w, session_id, published);
    return files_target(live, line, body, confined, w, suffix, record);
}

}  // namespace tarnwick::door
