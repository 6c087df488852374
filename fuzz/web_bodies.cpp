// The owner API's JSON bodies and queries as the local web server reads
// them: any bytes give a value or one of the reader's refusals (400, 415,
// 422), never a crash; a query names each key it is read for once. Every
// typed field reader reads each body, under a name the body has and one it
// lacks. The bodies of entries, renames, publishing, pointers, table rows,
// roster changes, answers to asks, invitations and answers to invitations,
// namings, knocks, mails and choices of mailboxes, answers to those waiting
// on the live badge and bookmarks likewise, and a snapshot asked for and a
// change of the backup settings, the storage share and a path to show on
// the desktop. The switches (`on`) of presence, the chat sound, the public
// profile and desktop notices, the colour mode and the choice for agents.
// The account's bodies: a named key's parts and a use's decision, an AI
// client's entry, and the switch and rename asks for the tray. The frames
// library's bodies (a frame named, a folder adopted, a catalog source) and
// the file chooser's (an ask, the tray's answer, a typed path), and the
// listing's query.
// A session's bodies (adding, renaming) and the device of an action.

#include <algorithm>
#include <optional>

#include "fuzz_util.hpp"
#include "model/keeper.hpp"
#include "util/utf8.hpp"
#include "web/account_bodies.hpp"
#include "web/body.hpp"
#include "web/library_bodies.hpp"
#include "web/session_bodies.hpp"

namespace tarnwick::fuzz::target_web_bodies {
namespace {

constexpr std::string_view k_words[] = {"open", "members", "own"};

template <class T>
void refused_as_422(const std::expected<T, web::Response>& read) {
    if (!read) fuzz::require(read.error().status == 422, "a missing or mistyped field is a 422");
}

void read_fields(const json& body, const std::string& name) {
    refused_as_422(web::text_field(body, name));
    refused_as_422(web::optional_text(body, name));
    refused_as_422(web::text_or_null(body, name));
    refused_as_422(web::bool_field(body, name));
    refused_as_422(web::optional_bool(body, name));
    const auto texts = web::texts_field(body, name);
    refused_as_422(texts);
    if (texts && *texts) fuzz::require(body.at(name).size() == (*texts)->size(), "every item of a list is read");
    const auto word = web::word_field(body, name, k_words);
    refused_as_422(word);
    if (word && *word)
        fuzz::require(std::find(std::begin(k_words), std::end(k_words), **word) != std::end(k_words),
                      "a word is one of the set");
    fuzz::require(body.is_object() || !web::optional_text(body, name), "only an object has fields");
}

// The bodies of a space's settings, tier and switches: a patch's tier is
// one of the three words, its media each a text; an ask's tier likewise.
void read_space_bodies(const json& body) {
    const auto patch = web::space_patch(body);
    refused_as_422(patch);
    if (patch && patch->tier)
        fuzz::require(std::find(std::begin(k_words), std::end(k_words), *patch->tier) != std::end(k_words),
                      "a patch's tier is one of the set");
    if (patch && patch->media) fuzz::require(body.at("media").size() == patch->media->size(), "every medium is read");
    const auto tier = web::access_req(body);
    refused_as_422(tier);
    if (tier) fuzz::require(std::find(std::begin(k_words), std::end(k_words), *tier) != std::end(k_words),
                            "an ask's tier is one of the set");
    const auto on = web::on_req(body);
    refused_as_422(on);
    if (on) fuzz::require(body.at("on").is_boolean(), "on is read only from a boolean");
    // The colour mode is taken as sent; the daemon alone judges the word.
    const auto mode = web::mode_req(body);
    refused_as_422(mode);
    if (mode) fuzz::require(body.at("mode") == *mode, "a mode is the body's text as sent");
    // A space left out stays left out: the daemon tells it from "".
    const auto work = web::ai_work_req(body);
    refused_as_422(work);
    if (work) {
        fuzz::require(work->on == body.at("on").get<bool>(), "on is the body's boolean");
        fuzz::require(work->space.has_value() == body.contains("space"), "a space is read only when sent");
        if (work->space) fuzz::require(body.at("space") == *work->space, "a space is the body's text as sent");
    }
}

}  // namespace

// ---- Entries and publishing ----
namespace {

void read_entry_bodies(const std::optional<json>& body, std::string_view text) {
    if (body) {
        const auto entry = web::entry_req(*body);
        refused_as_422(entry);
        // A kind left out or null reads as the empty kind, which the
        // handler refuses as it refuses any other word.
        if (entry)
            fuzz::require(entry->kind == (body->contains("kind") && body->at("kind").is_string()
                                              ? body->at("kind").get<std::string>()
                                              : std::string()),
                          "the kind is the body's text, or empty when absent or null");
        const auto rename = web::rename_req(*body);
        refused_as_422(rename);
        fuzz::require(!rename || body->at("name").is_string(), "a new name is the body's text");
    }
    const auto publish = web::publish_req("PUT", text);
    if (!publish) fuzz::require(publish.error().status == 400, "a publish body the reader refuses is a 400");
    if (publish) fuzz::require(text.empty() || (body && body->is_object()), "only an object or nothing publishes");
    fuzz::require(!web::publish_req("DELETE", text)->reach, "a removal reads no body");
}

// A pointer's body: its space and link are the body's own texts, and a
// body without either is refused. The record also reads as a list of its
// fields in order, as every stored record of the keeper does.
void read_pointer_body(const json& body) {
    const auto pointer = keeper::Pointer::deserialize(body);
    if (!pointer) return;
    if (body.is_array()) {
        fuzz::require(body.size() >= 2 && body[0] == pointer->space && body[1] == pointer->url,
                      "a list's first two texts are the space and url");
        return;
    }
    fuzz::require(body.is_object() && body.contains("space") && body.contains("url"), "space and url are required");
    fuzz::require(body.at("space") == pointer->space && body.at("url") == pointer->url, "space and url are kept as sent");
}

// A table row's body: its id the body's text, its cells the body's value
// (none when absent or null), whose compact text reads back the same.
void read_table_row_body(const json& body) {
    const auto row = web::table_row_req(body);
    refused_as_422(row);
    if (!row) return;
    fuzz::require(body.at("id") == row->id, "the id is the body's text");
    const bool has_cells = body.contains("cells") && !body.at("cells").is_null();
    fuzz::require(has_cells == row->cells.has_value(), "cells are none only when absent or null");
    if (row->cells) fuzz::require(json::parse(to_compact(*row->cells)) == body.at("cells"), "cells keep their value");
}

}  // namespace

// ---- People: members, asks and invitations ----
namespace {

// The role a reader gave against the body's own `role`: the word's role
// when the body has text there, viewer when it has none.
bool role_as_sent(const json& body, roles::Role role) {
    const auto found = body.find("role");
    if (found == body.end() || found->is_null()) return role == roles::Role::viewer;
    return found->is_string() && roles::role_named(found->get<std::string>()) == role;
}

// A boolean the reader gave against the body's member: the body's own, or
// `absent` when the body has none.
bool flag_as_sent(const json& body, const char* name, bool flag, bool absent) {
    const auto found = body.find(name);
    return found == body.end() ? flag == absent : found->is_boolean() && found->get<bool>() == flag;
}

void read_people_bodies(const json& body) {
    const auto member = web::space_member_req(body);
    refused_as_422(member);
    if (member) {
        fuzz::require(body.at("did") == member->did, "the did is the body's text");
        fuzz::require(role_as_sent(body, member->role), "a member's role is the body's word, viewer when absent");
        fuzz::require(member->name == (body.contains("name") ? body.at("name").get<std::string>() : std::string()),
                      "the name is the body's text, empty when absent");
        fuzz::require(flag_as_sent(body, "member", member->member, true), "member is the body's, true when absent");
    }
    const auto answer = web::ask_answer(body);
    refused_as_422(answer);
    if (answer) {
        fuzz::require(flag_as_sent(body, "accept", answer->accept, false) && body.contains("accept"),
                      "accept is the body's own");
        fuzz::require(role_as_sent(body, answer->role), "an answer's role is the body's word, viewer when absent");
    }
    const auto invite = web::invite_role(body);
    if (invite) {
        fuzz::require(*invite != roles::Role::owner, "nobody is invited as an Owner");
        const auto found = body.find("role");
        fuzz::require(found == body.end() ? *invite == roles::Role::viewer
                                          : found->is_string() && (found->get<std::string>().empty()
                                                                       ? *invite == roles::Role::viewer
                                                                       : role_as_sent(body, *invite)),
                      "an invitation's role is the body's word, viewer when absent or empty");
    } else if (invite.error().status == 400) {
        const auto& word = body.at("role").get_ref<const std::string&>();
        fuzz::require(invite.error().body == word + " is not a role to invite someone at",
                      "a word that is no role to invite at is named back");
    } else {
        refused_as_422(invite);
    }
    const auto decide = web::decide_req(body);
    refused_as_422(decide);
    if (decide) {
        fuzz::require(body.contains("accept") && flag_as_sent(body, "accept", decide->accept, false),
                      "accept is the body's own");
        fuzz::require(flag_as_sent(body, "always", decide->always, false) &&
                          flag_as_sent(body, "mine", decide->mine, false),
                      "always and mine are the body's, false when absent");
    }
}

// A naming and a knock: the required member is the body's own text, kept
// as sent (the daemon trims it); the other is the body's text, or empty
// when absent.
void read_naming_and_knock(const json& body) {
    const auto text_or_empty = [&](const char* name) {
        return body.contains(name) ? body.at(name).get<std::string>() : std::string();
    };
    const auto book = web::book_req(body);
    refused_as_422(book);
    if (book) {
        fuzz::require(body.at("did") == book->did, "a naming's did is the body's text as sent");
        fuzz::require(book->name == text_or_empty("name"), "a naming's name is the body's, empty when absent");
    }
    const auto knock = web::knock_req(body);
    refused_as_422(knock);
    if (knock) {
        fuzz::require(body.at("to") == knock->to, "a knock's to is the body's text, never trimmed");
        fuzz::require(knock->text == text_or_empty("text"), "a knock's text is the body's, empty when absent");
    }
}

// A mail's `to` as sent and its body empty when absent; a choice of
// mailboxes as sent, an empty list none.
void read_mail_bodies(const json& body) {
    const auto mail = web::mail_req(body);
    refused_as_422(mail);
    if (mail) {
        fuzz::require(body.at("to") == mail->to, "a mail's to is the body's text, never trimmed");
        fuzz::require(mail->body == (body.contains("body") ? body.at("body").get<std::string>() : std::string()),
                      "a mail's body is the body's, empty when absent");
    }
    const auto slots = web::mailboxes_req(body);
    refused_as_422(slots);
    if (slots) {
        fuzz::require(body.at("slots").is_array(), "slots are read only from a list");
        fuzz::require(*slots ? (*slots)->size() == body.at("slots").size() && !(*slots)->empty()
                             : body.at("slots").empty(),
                      "every slot is read, and an empty list is none");
    }
}

// An answer to one waiting on the badge: `accept` is the body's own
// boolean. A bookmark: its link the body's text as sent, its name the
// body's, empty when absent.
void read_link_bodies(const json& body) {
    const auto decide = web::ask_decide(body);
    refused_as_422(decide);
    if (decide)
        fuzz::require(body.contains("accept") && flag_as_sent(body, "accept", decide->accept, false),
                      "accept is the body's own");
    const auto bookmark = web::bookmark_req(body);
    refused_as_422(bookmark);
    if (bookmark) {
        fuzz::require(body.at("link") == bookmark->link, "a bookmark's link is the body's text as sent");
        fuzz::require(bookmark->name == (body.contains("name") ? body.at("name").get<std::string>() : std::string()),
                      "a bookmark's name is the body's, empty when absent");
    }
}

}  // namespace

// ---- Backups ----
namespace {

// A restore's paths are the body's list of texts, as sent and in order.
void read_restore_body(const json& body) {
    const auto restore = web::restore_paths_req(body);
    refused_as_422(restore);
    if (!restore) return;
    if (!body.contains("paths") || body.at("paths").is_null()) {
        fuzz::require(restore->paths.empty(), "no paths is the empty list");
        return;
    }
    fuzz::require(body.at("paths").size() == restore->paths.size(), "every path is kept");
    for (std::size_t i = 0; i < restore->paths.size(); ++i)
        fuzz::require(body.at("paths").at(i) == restore->paths[i], "a path is the body's text as sent");
}

// A snapshot's body reads each key as its text or empty; a settings change
// reads each number only from a whole number that fits 32 bits.
void read_backup_bodies(const json& body) {
    read_restore_body(body);
    const auto take = web::take_req(body);
    refused_as_422(take);
    if (take)
        for (const auto& [name, value] : {std::pair{"kind", &take->kind}, std::pair{"of", &take->of},
                                          std::pair{"label", &take->label}})
            fuzz::require(*value == (body.contains(name) ? body.at(name).get<std::string>() : std::string()),
                          "a snapshot's key is the body's text, or empty when absent");
    const auto patch = web::backup_patch(body);
    refused_as_422(patch);
    if (!patch) return;
    for (const auto& [name, value] : {std::pair{"days", &patch->days}, std::pair{"cap_pct", &patch->cap_pct}})
        if (*value)
            fuzz::require(body.at(name).is_number_unsigned() && body.at(name).get<std::uint64_t>() == **value,
                          "a setting's number is the body's whole number");
        else
            fuzz::require(!body.contains(name) || body.at(name).is_null(), "a setting is left only when absent");
    if (patch->on) fuzz::require(body.at("on") == *patch->on, "on is the body's boolean");
}

// The storage share and a path to show: a share is the body's whole number
// of 32 bits, a path the body's text, each required.
void read_view_bodies(const json& body) {
    const auto share = web::storage_req(body);
    refused_as_422(share);
    if (share)
        fuzz::require(body.at("pct").is_number_unsigned() && body.at("pct").get<std::uint64_t>() == *share,
                      "a share is the body's whole number");
    const auto reveal = web::reveal_req(body);
    refused_as_422(reveal);
    if (reveal) fuzz::require(body.at("path").get<std::string>() == *reveal, "a path is the body's text");
}

}  // namespace

// The person's own settings: a default's kind is the body's text, its
// frame the body's text or empty; every frame of a tools body is read.
namespace {

void read_you_bodies(const json& body) {
    const auto wanted = web::default_req(body);
    refused_as_422(wanted);
    if (wanted) {
        fuzz::require(body.at("kind").is_string() && wanted->kind == body.at("kind").get<std::string>(),
                      "a default's kind is the body's text");
        const bool has_frame = body.contains("frame") && body.at("frame").is_string();
        fuzz::require(wanted->frame == (has_frame ? body.at("frame").get<std::string>() : std::string()),
                      "a default's frame is the body's text, or empty");
    }
    const auto frames = web::tools_req(body);
    refused_as_422(frames);
    if (frames) {
        const bool listed = body.contains("frames") && body.at("frames").is_array();
        fuzz::require(frames->size() == (listed ? body.at("frames").size() : 0), "every frame of a tools body is read");
    }
    refused_as_422(web::tool_req(body));
}

// A member is as sent when the body holds that text, or lacks it and the
// reader gave none.
bool text_as_sent(const json& body, const char* name, const std::optional<std::string>& read) {
    const auto found = body.find(name);
    if (found == body.end() || found->is_null()) return !read;
    return read && found->is_string() && *found == *read;
}

void read_account_bodies(const json& body) {
    const auto key = web::key_req(body);
    refused_as_422(key);
    if (key) {
        fuzz::require(text_as_sent(body, "description", key->description), "a description is the body's text");
        fuzz::require(text_as_sent(body, "value", key->value), "a value is the body's text");
    }
    const auto use = web::key_use_req(body);
    refused_as_422(use);
    if (use) fuzz::require(body.at("granted") == *use, "granted is the body's boolean");
    const auto client = web::client_req(body);
    refused_as_422(client);
    if (client) {
        fuzz::require(body.at("client") == client->client, "the client is the body's text");
        fuzz::require(flag_as_sent(body, "remove", client->remove, false), "remove is the body's, false when absent");
    }
    const auto ask = web::switch_ask(body);
    refused_as_422(ask);
    if (ask) {
        fuzz::require(text_as_sent(body, "name", ask->name), "a switch names the body's text");
        fuzz::require(flag_as_sent(body, "new", ask->fresh, false), "new is the body's, false when absent");
    }
    const auto rename = web::rename_ask(body);
    refused_as_422(rename);
    if (rename) fuzz::require(body.at("name") == *rename, "a rename is the body's text");
}

// A session's bodies: a frame named once under either name and kept as
// sent, a runtime word that is one of two or refused, a title required;
// and an action's device, from any bytes, only ever the text of an
// object's `device`.
void read_session_bodies(const json& body) {
    const auto frame = web::frame_req(body);
    if (!frame) {
        const int status = frame.error().status;
        fuzz::require(status == 422 || (status == 400 && body.contains("id") && body.contains("frame")),
                      "a frame body is refused as mistyped, or for naming the frame twice");
    } else {
        const char* name = body.contains("id") ? "id" : "frame";
        fuzz::require(!body.contains(name) || body.at(name) == frame->frame, "the frame is the body's text as sent");
        fuzz::require(text_as_sent(body, "path", frame->path), "a path is the body's text as sent");
        fuzz::require(text_as_sent(body, "open", frame->open), "open is the body's text as sent");
        fuzz::require(flag_as_sent(body, "keep", frame->keep, false), "keep is the body's, false when absent");
        const auto runs = web::runs_as_frame(frame->runtime);
        if (!runs) fuzz::require(runs.error().status == 400, "a runtime word refused is a 400");
        if (runs && *runs) fuzz::require(trim_unicode_space(*frame->runtime) == "frame", "only frame runs as a frame");
    }
    const auto title = web::title_req(body);
    refused_as_422(title);
    if (title) fuzz::require(body.at("title") == *title, "a title is the body's text");
}

void read_action_device(std::string_view text) {
    const auto device = web::action_device(text);
    if (!device) return;
    const auto parsed = parse_json_strict(text);
    fuzz::require(parsed && parsed->is_object() && parsed->contains("device") && parsed->at("device") == *device,
                  "a device is the text of the object's own `device`");
}

}  // namespace

// The frames library's and the chooser's bodies: what each reads is what
// the body holds, and each refusal is a 422.
void read_library_bodies(const json& body) {
    const auto named = web::frame_id_req(body);
    refused_as_422(named);
    if (named) fuzz::require(body.at("id").get<std::string>() == named->id, "an id is taken as sent");
    const auto adopt = web::adopt_req(body);
    refused_as_422(adopt);
    if (adopt) fuzz::require(body.at("path").get<std::string>() == adopt->path, "a path is taken as sent");
    if (adopt && adopt->space) fuzz::require(body.at("space").is_string(), "a space is text");
    const auto catalog = web::catalog_req(body);
    refused_as_422(catalog);
    if (catalog && !catalog->add) fuzz::require(body.at("add") == false, "only an explicit false removes");
    const auto ask = web::pick_ask(body);
    refused_as_422(ask);
    if (ask && body.contains("mode"))
        fuzz::require(web::pick_ask(json{{"mode", std::string(pick::mode_text(ask->mode))}})->mode == ask->mode,
                      "a mode reads back as itself");
    const auto answer = web::pick_answer(body);
    refused_as_422(answer);
    if (answer) fuzz::require(body.at("paths").size() == answer->paths.size(), "every path is read");
    refused_as_422(web::measure_req(body));
}

TARNWICK_FUZZ_TARGET(web_bodies) {
    const std::string_view text = fuzz::text_of(data, size);
    web::Request request;
    request.method = "POST";
    request.target = "/owner/api/session";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::string(text);
    const auto body = web::json_body(request);
    if (!body) {
        fuzz::require(body.error().status == 400, "malformed JSON is a 400");
    } else {
        read_fields(*body, "code");
        if (body->is_object() && !body->empty()) read_fields(*body, body->begin().key());
        read_space_bodies(*body);
        read_pointer_body(*body);
        read_table_row_body(*body);
        read_people_bodies(*body);
        read_naming_and_knock(*body);
        read_mail_bodies(*body);
        read_link_bodies(*body);
        read_backup_bodies(*body);
        read_view_bodies(*body);
        read_you_bodies(*body);
        read_account_bodies(*body);
        read_library_bodies(*body);
        read_session_bodies(*body);
    }
    read_action_device(text);
    read_entry_bodies(body ? std::optional<json>(*body) : std::nullopt, text);
    if (auto wait = web::query_value(text, "wait")) (void)web::whole_number(*wait);
    if (const auto listing = web::wants_catalogs(text); !listing)
        fuzz::require(listing.error().status == 400, "a listing's query the reader refuses is a 400");
    static constexpr std::string_view k_keys[] = {"prefix", "after"};
    if (const auto once = web::query_once(text, k_keys)) {
        for (const auto& [key, value] : *once) {
            fuzz::require(key == "prefix" || key == "after", "only named keys are read");
            fuzz::require(utf8_valid(value), "a value read is UTF-8 text");
        }
    } else {
        fuzz::require(once.error().status == 400, "a query the reader refuses is a 400");
    }
    return 0;
}

}  // namespace tarnwick::fuzz::target_web_bodies
