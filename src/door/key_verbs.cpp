/*
 * Signs visitors in and serves keys, seat addresses and library files to devices that ask at the
 * door. The greeting signs in first and then runs two further verbs through the inner dispatch
 * under the new session, so one reply carries the token, the person and the space. The other verbs
 * go through the daemon and answer 503 when it is gone, except the hail, whose answer is the same
 * either way. Ids that come from the line are checked before they name a folder or a new seat.
 */
#include "door/key_verbs.hpp"

#include <algorithm>
#include <filesystem>

#include "door/line.hpp"
#include "door/sign_in.hpp"
#include "door/signers.hpp"
#include "model/folder_names.hpp"
#include "model/space_paths.hpp"
#include "rows/row_readers.hpp"
#include "util/encoding.hpp"
#include "util/utf8.hpp"

namespace tarnwick::door {

namespace {

// The ME or SPACE answer for the HELLO object: its JSON, the refusal, or
// nothing for a reply that is no bytes.
std::optional<json> rerun(const Asked& a, std::string_view verb, const std::string& tail) {
    // The tail brings its own leading blank: "ME" and " s:abc" make "ME s:abc". The string is kept
    // in a variable because the parsed line holds views into it throughout the dispatch.
    const std::string text = std::string(verb) + tail;
    const Line line = Line::parse(text);
    Reply reply = dispatch_inner(a.live, line, {}, a.ctx, a.marks);
    const auto* bytes = std::get_if<Reply::Bytes>(&reply.form);
    if (!bytes) return std::nullopt;
    if (bytes->status == 200) {
        if (auto parsed = parse_json(bytes->body)) return std::move(*parsed);
    }
    // The text goes into a JSON string, which must be valid UTF-8 to be written out, so bad bytes
    // are replaced first.
    return json{{"refused", bytes->status}, {"text", utf8_replace_bad_runs(bytes->body)}};
}

// The drawing frames of a space: its layout, else its renderer, and always
// the default view frame.
bool draws_with(const space::Space& record, std::string_view id) {
    const std::string_view fallback = record.home ? k_home_drawer : k_space_drawer;
    if (id == fallback) return true;
    if (!record.layout_id.empty()) return id == record.layout_id;
    return !record.renderer.empty() && id == record.renderer;
}

// An id passes only if cleaning it as a folder name changes nothing, so a bad one is refused
// instead of quietly becoming another id.
bool safe_id(std::string_view id) { return !id.empty() && remix::safe_folder_name(id) == id; }

constexpr std::string_view k_no_seat_here = "this device cannot say where that frame answers";

// A seat is made only for something that runs or may run here: a frame
// folder the second word names, a session the record lists, a drawing
// frame, or a session row of that id. The row store is held for the
// listing only.
bool seat_may_be_made(const Asked& a, const space::Space& record) {
    const std::string_view id = a.first_word;
    if (a.line.words.size() > 1) {
        if (const auto path = space::safe_path(a.line.words[1]); path && !path->empty()) {
            const std::filesystem::path folder = a.live.folder / *path;
            // With an error code the file tests do not throw; a missing or unreadable folder
            // simply counts as no frame, and the search goes on.
            std::error_code ec;
            if (std::filesystem::is_regular_file(folder / "frame.json", ec) ||
                std::filesystem::is_regular_file(folder / "index.html", ec))
                return true;
        }
    }
    for (const auto& session : record.sessions)
        if (session.id == id) return true;
    if (draws_with(record, id)) return true;
    if (!a.live.rows) return false;
    // The lock is a temporary that ends with this statement, so the search below runs on a copied
    // list with the store free again.
    const auto rows = space::sessions_in(*a.live.rows->lock());
    return std::ranges::any_of(rows, [&](const space::SessionRow& row) { return row.id == id; });
}

}  // namespace

Reply not_managed() { return Reply::text(503, "this space is not managed here"); }

Reply verb_hello(Asked& a) {
    std::vector<std::string_view> words;
    // These words are dropped before the rest are counted, so they cannot shift the positions that
    // sign-in reads.
    for (auto word : a.line.words)
        if (!word.starts_with("o:")) words.push_back(word);
    json out = json::object();
    std::string tail = a.line.session_tail();
    if (words.empty()) {
        // With no words this is a greeting under the session the line already carries. A caller on
        // a rotated link who holds no role is turned away before anything is shown.
        if (a.ctx.rotated && !a.role) return Reply::text(403, std::string(k_link_rotated));
    } else {
        auto word = [&](std::size_t i) { return i < words.size() ? words[i] : std::string_view{}; };
        auto delegation = words.size() > 3 ? std::optional<std::string_view>(words[3]) : std::nullopt;
        auto signed_in = sign_in(a.live, a.ctx, words[0], word(1), word(2), delegation);
        if (auto* refused = std::get_if<Reply>(&signed_in)) return std::move(*refused);
        out = std::move(std::get<json>(signed_in));
        const auto token = out.find("token");
        // Without a token the inner lines carry an empty "s:", not the session named on the
        // original line.
        tail = token != out.end() && token->is_string() ? " s:" + token->get<std::string>() : std::string(" s:");
    }
    if (auto me = rerun(a, "ME", tail)) out["me"] = std::move(*me);
    if (auto view = rerun(a, "SPACE", tail)) out["space"] = std::move(*view);

    // The gate settled the person before this sign-in happened, so a did in the sign-in's answer
    // takes its place. The card is an extra: if it cannot be found, the greeting goes out without
    // it.
    std::optional<std::string> did = a.person;
    if (auto given = out.find("did"); given != out.end() && given->is_string()) did = given->get<std::string>();
    if (auto link = a.live.daemon.lock(); link && did) {
        if (auto card = link->card_here(a.live.address, *did); card && *card) out["card_at"] = **card;
    }
    out["door"] = a.live.door;
    return Reply::json(200, out);
}

Reply verb_key_current(Asked& a) {
    auto link = a.live.daemon.lock();
    if (!link) return not_managed();
    // Tested before any key is read, so a device without the identity learns nothing about which
    // keys are held here.
    if (!holds_identity(a.person, a.signer, a.delegation)) return Reply::text(403, "a shared device is handed no key");
    auto record_key = link->record_key_of(a.live.address);
    if (!record_key) return Reply::text(500, record_key.error().message);
    if (!*record_key) return Reply::text(404, "this device does not hold the record key");
    const space::Space record = a.live.space.get();
    const bool themself = a.person && *a.person == link->user_did();
    auto multi = link->multi_hosted(a.live.address);
    auto seats = link->seat_keys_of(a.live.address);
    if (!multi || !seats) {
        const Error& error = !multi ? multi.error() : seats.error();
        return Reply::text(500, error.message);
    }
    json listed = json::object();
    // The person's own devices get every seat key. Anyone else admitted gets those of the space's
    // drawing frames and of sessions hosted on several devices.
    for (const auto& [id, key] : *seats) {
        if (themself || draws_with(record, id) || multi->contains(id)) listed[id] = base64url_encode(key);
    }
    return Reply::json(200, json{{"key", base64url_encode((*record_key)->bytes().view())}, {"seats", listed}});
}

Reply verb_key_tap(Asked& a) {
    auto link = a.live.daemon.lock();
    if (!link) return not_managed();
    if (!a.person || !a.signer) return Reply::text(401, "sign in first");
    auto none = [] { return Reply::text(404, "no key here for that device"); };
    // A wrong space, an asker who already holds the identity, another person and a missing key all
    // give the same 404.
    if (!a.live.is_home() || holds_identity(a.person, a.signer, a.delegation) || *a.person != link->user_did())
        return none();
    // The key itself is not sent from here; it is fetched to make sure this device holds the
    // identity before it acts for another.
    auto key = link->identity_key();
    if (!key) return none();
    if (!*key) return none();
    const std::string device = *a.signer;
    if (a.verb == policy::Verb::KEY_RESTARTING) {
        auto noted = link->note_restarting(device);
        if (!noted) return Reply::text(500, noted.error().message);
        return Reply::json(200, json{{"noted", true}});
    }
    auto answer = link->tap(device, a.lapsed);
    if (!answer) return Reply::text(404, answer.error().message);
    return Reply::json(200, *answer);
}

Reply verb_seat(Asked& a) {
    auto link = a.live.daemon.lock();
    if (!link) return not_managed();
    if (!safe_id(a.first_word)) return Reply::text(400, "SEAT <id> [<path>]");
    // A known seat is answered from the live record, so asking again returns the same address and
    // makes nothing new.
    if (auto seat = a.live.space.read([&](const space::Space& record) { return record.seat(a.first_word); }))
        return Reply::json(200, json{{"address", *seat}});
    auto record = link->space_record(a.live.address);
    if (!record) return Reply::text(500, record.error().message);
    if (!*record) return Reply::text(404, std::string(k_no_seat_here));
    if (!seat_may_be_made(a, **record)) return Reply::text(404, "no session of that id runs in this space");
    auto seat = link->make_seat(a.live.address, a.first_word);
    if (!seat) return Reply::text(500, seat.error().message);
    // No error but no seat either: the daemon had nothing to report as failed, so this is a 404
    // and not a 500.
    if (!*seat) return Reply::text(404, std::string(k_no_seat_here));
    return Reply::json(200, json{{"address", **seat}});
}

Reply verb_library(Asked& a) {
    auto link = a.live.daemon.lock();
    if (!link) return not_managed();
    if (!a.live.is_home()) return Reply::text(404, "a library is served from home");
    if (!safe_id(a.first_word)) return Reply::text(400, "LIBRARY <id>");
    auto files = link->frame_files(a.first_word);
    if (!files) return Reply::text(404, files.error().message);
    return Reply::json(200, json{{"id", a.first_word}, {"files", std::move(*files)}});
}

Reply verb_hail_back(Asked& a) {
    if (auto link = a.live.daemon.lock()) {
        std::string_view way = a.first_word;
        while (!way.empty() && is_white_space(static_cast<unsigned char>(way.front()))) way.remove_prefix(1);
        while (!way.empty() && is_white_space(static_cast<unsigned char>(way.back()))) way.remove_suffix(1);
        // Held or not, the hail is answered: the way is tried in the background.
        (void)link->hail_back(a.live.address, way);
    }
    return Reply::text(200, "");
}

}  // namespace tarnwick::door
