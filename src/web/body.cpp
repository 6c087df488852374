/*
 * Turns request bodies and query strings into typed values, or into the finished Response that
 * refuses them. The work is layered: json_body checks the content type and parses, small readers
 * check one field each, and the reader for a whole body calls those in turn and returns the first
 * refusal it meets. The field readers differ in how they treat an absent field and an explicit
 * null, so the choice of reader decides what a client may leave out. Nothing is remembered between
 * calls.
 */
#include "web/body.hpp"

#include <algorithm>
#include <charconv>

#include "util/utf8.hpp"

namespace tarnwick::web {
namespace {

// Only the letters A to Z change, whatever the locale; other bytes, those of UTF-8 text included,
// pass through as they are.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Parameters and the blanks before them are cut off first, then the case is folded.
// "Application/LD+JSON ; charset=utf-8" becomes "application/ld+json" and is accepted by its
// ending, while "text/json" is not. Without a ';' the find gives npos and substr keeps the whole
// text.
bool json_type(std::string_view content_type) {
    std::string_view mime = content_type.substr(0, content_type.find(';'));
    while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
    const std::string type = lower(mime);
    return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

// The value of one hex digit, in either case, or -1, which lets the decoders test both digits
// before they combine them.
int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// A missing content type is refused like a wrong one, with 415, and the body is not parsed until
// the type has passed.
std::expected<json, Response> json_body(const Request& request) {
    const auto type = header(request.headers, "content-type");
    if (!type || !json_type(*type))
        return std::unexpected(text(415, "the body must be JSON, sent as Content-Type: application/json"));
    auto value = parse_json_strict(request.body);
    if (!value) return std::unexpected(text(400, "the body is not valid JSON: " + value.error().message));
    return std::move(*value);
}

// For a required field. An explicit null is refused as not being text, but an empty string passes,
// so a caller that needs a non-empty value must test for it. The object check comes first because
// a lookup in another kind of JSON value would only report the field as lacking.
std::expected<std::string, Response> text_field(const json& body, std::string_view name) {
    if (!body.is_object()) return std::unexpected(text(422, "the body must be a JSON object"));
    const auto found = body.find(std::string(name));
    if (found == body.end()) return std::unexpected(text(422, "the body lacks the field `" + std::string(name) + "`"));
    if (!found->is_string())
        return std::unexpected(text(422, "the field `" + std::string(name) + "` must be text"));
    return found->get<std::string>();
}

// The first pair with this key wins and later ones are not looked at; query_once is the reader
// that refuses repeats. The key is compared as sent, without decoding, and only the value is
// decoded. For "a=1&b=x%20y" the name "b" gives "x y". A key without '=' gives an empty string,
// which differs from none for an absent key.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    std::size_t start = 0;
    // The bound includes the size itself, so an empty query or the empty pair after a trailing '&'
    // is still looked at. The next start is then size + 1, which ends the loop.
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view pair = query.substr(start, end - start);
        const auto equals = pair.find('=');
        const std::string_view key = pair.substr(0, equals);
        if (key == name) {
            const std::string_view raw = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
            std::string out;
            for (std::size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '+') {
                    out.push_back(' ');
                } else if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
                    // "%41" gives 4 * 16 + 1 = 65, the letter A. A cut-off escape such as a final
                    // "%4" fails the length test and is copied as it stands.
                    out.push_back(static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2])));
                    // Steps over the two digits; the loop's own increment steps over the '%'.
                    i += 2;
                } else {
                    out.push_back(raw[i]);
                }
            }
            return out;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Digits only, so "-1", "+5", " 5" and an empty text give none, while "007" gives 7.
std::optional<std::uint64_t> whole_number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow is reported here instead of wrapping: 18446744073709551615 is accepted, and the
    // number after it gives none.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// ---- Query readers ----

namespace {

// A query word decoded as a form: '+' a space, "%XX" a byte; a '%' that
// begins no escape stands for itself.
std::string form_decoded(std::string_view raw) {
    // The text is decoded in one pass and its output is not decoded again, so "%2541" becomes
    // "%41" and not "A". The result can hold arbitrary bytes, which is why query_once checks a
    // value for UTF-8 afterwards.
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
            out.push_back(' ');
        } else if (raw[i] == '%' && i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2])));
            i += 2;
        } else {
            out.push_back(raw[i]);
        }
    }
    return out;
}

}  // namespace

// Keys outside the given names are skipped, even when repeated or badly encoded. A listed key may
// come once. The keys are compared after decoding, so "limit=5&%6Cimit=6" counts as two of the
// same and is refused.
std::expected<QueryValues, Response> query_once(std::string_view query, std::span<const std::string_view> names) {
    QueryValues out;
    while (true) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto equals = pair.find('=');
        const std::string key = form_decoded(pair.substr(0, equals));
        if (std::find(names.begin(), names.end(), key) != names.end()) {
            if (out.contains(key))
                return std::unexpected(text(400, "the query gives `" + key + "` more than once"));
            std::string value =
                form_decoded(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
            if (!utf8_valid(value)) return std::unexpected(text(400, "the query's `" + key + "` is not UTF-8 text"));
            out.emplace(key, std::move(value));
        }
        // The last pair has no '&' after it. The loop must stop before the remove_prefix, because
        // npos + 1 wraps to 0, which would remove nothing and read the same pair for ever.
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

// ---- Typed fields of an owner body ----

namespace {

// Returned as std::unexpected so that it converts to the std::expected of each reader, whatever
// value type that reader gives.
std::unexpected<Response> not_object() { return std::unexpected(text(422, "the body must be a JSON object")); }

std::unexpected<Response> field_must(std::string_view name, std::string_view be) {
    return std::unexpected(text(422, "the field `" + std::string(name) + "` must be " + std::string(be)));
}

// The member of an object body, or null when absent.
const json* member_of(const json& body, std::string_view name) {
    // The pointer returned is never a null pointer: an absent member yields this shared JSON null,
    // which is static so that it outlives the call. A found member belongs to the body and lives
    // only as long as it. Absent and explicit null look alike to the caller, so readers that must
    // tell them apart ask contains first.
    static const json k_absent;
    const auto found = body.find(std::string(name));
    return found == body.end() ? &k_absent : &*found;
}

}  // namespace

// Only an absent field gives none. An explicit null is refused: {} gives none, but {"name": null}
// is answered with 422. Use text_or_null where a client may send null.
std::expected<std::optional<std::string>, Response> optional_text(const json& body, std::string_view name) {
    if (!body.is_object()) return not_object();
    if (!body.contains(std::string(name))) return std::nullopt;
    const json& value = *member_of(body, name);
    if (!value.is_string()) return field_must(name, "text");
    return value.get<std::string>();
}

// Absent and null both give none, so the caller cannot tell a field left out from one sent as
// null.
std::expected<std::optional<std::string>, Response> text_or_null(const json& body, std::string_view name) {
    if (!body.is_object()) return not_object();
    const json& value = *member_of(body, name);
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) return field_must(name, "text or null");
    return value.get<std::string>();
}

// The result of optional_bool has two layers: the outer one holds a refusal, the inner one is
// empty when the field is absent. Both are checked before the double dereference.
std::expected<bool, Response> bool_field(const json& body, std::string_view name) {
    auto value = optional_bool(body, name);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::unexpected(text(422, "the body lacks the field `" + std::string(name) + "`"));
    return **value;
}

// As with optional_text, an explicit null is refused and not taken as absent. Numbers and texts
// such as 1 or "true" are refused too.
std::expected<std::optional<bool>, Response> optional_bool(const json& body, std::string_view name) {
    if (!body.is_object()) return not_object();
    if (!body.contains(std::string(name))) return std::nullopt;
    const json& value = *member_of(body, name);
    if (!value.is_boolean()) return field_must(name, "true or false");
    return value.get<bool>();
}

// Absent and null give none, while [] gives an empty list, so callers can tell the two apart. One
// item that is not text refuses the whole list.
std::expected<std::optional<std::vector<std::string>>, Response> texts_field(const json& body,
                                                                             std::string_view name) {
    if (!body.is_object()) return not_object();
    const json& value = *member_of(body, name);
    if (value.is_null()) return std::nullopt;
    if (!value.is_array()) return field_must(name, "a list of texts");
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        if (!item.is_string()) return field_must(name, "a list of texts");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// The match is exact, case included. Absent and null give none. A value of another type and an
// unknown word end in the same refusal, which lists the choices: for the tiers, "one of open,
// members, own".
std::expected<std::optional<std::string>, Response> word_field(const json& body, std::string_view name,
                                                               std::span<const std::string_view> words) {
    if (!body.is_object()) return not_object();
    const json& value = *member_of(body, name);
    if (value.is_null()) return std::nullopt;
    if (value.is_string())
        for (const auto word : words)
            if (value.get_ref<const std::string&>() == word) return std::string(word);
    std::string listed;
    for (const auto word : words) listed += (listed.empty() ? "" : ", ") + std::string(word);
    return field_must(name, "one of " + listed);
}

// ---- Bodies of a space's settings, tier and switches ----

namespace {
constexpr std::string_view k_tier_words[] = {"open", "members", "own"};
}  // namespace

// The order of reading decides which refusal a client sees when several fields are bad: name,
// description, hours, tier, renderer, color, image, then media. The pairs hold pointers into the
// patch, so each loop writes its members in place. Absent and null fields both end up as none.
std::expected<SpacePatch, Response> space_patch(const json& body) {
    SpacePatch out;
    for (auto [name, field] : {std::pair{"name", &out.name}, std::pair{"description", &out.description},
                               std::pair{"hours", &out.hours}}) {
        auto read = text_or_null(body, name);
        if (!read) return std::unexpected(std::move(read.error()));
        *field = std::move(*read);
    }
    auto tier = word_field(body, "tier", k_tier_words);
    if (!tier) return std::unexpected(std::move(tier.error()));
    out.tier = std::move(*tier);
    for (auto [name, field] :
         {std::pair{"renderer", &out.renderer}, std::pair{"color", &out.color}, std::pair{"image", &out.image}}) {
        auto read = text_or_null(body, name);
        if (!read) return std::unexpected(std::move(read.error()));
        *field = std::move(*read);
    }
    auto media = texts_field(body, "media");
    if (!media) return std::unexpected(std::move(media.error()));
    out.media = std::move(*media);
    return out;
}

// The tier is required here, unlike in space_patch. Since word_field gives none for null as well,
// a null tier is also reported as lacking.
std::expected<std::string, Response> access_req(const json& body) {
    auto tier = word_field(body, "tier", k_tier_words);
    if (!tier) return std::unexpected(std::move(tier.error()));
    if (!*tier) return std::unexpected(text(422, "the body lacks the field `tier`"));
    return std::move(**tier);
}

std::expected<bool, Response> on_req(const json& body) { return bool_field(body, "on"); }

std::expected<std::string, Response> mode_req(const json& body) { return text_field(body, "mode"); }

// The switch is required. The space may be left out, which leaves none, but a null space is
// refused.
std::expected<keeper::AiWork, Response> ai_work_req(const json& body) {
    keeper::AiWork work;
    auto on = bool_field(body, "on");
    if (!on) return std::unexpected(std::move(on.error()));
    work.on = *on;
    auto space = optional_text(body, "space");
    if (!space) return std::unexpected(std::move(space.error()));
    work.space = std::move(*space);
    return work;
}

}  // namespace tarnwick::web

// ---- Entries of a space ----

namespace tarnwick::web {

// An absent kind becomes an empty string, while an absent path stays none, so only for the path
// can the caller see that it was not given. A null is refused for both.
std::expected<EntryReq, Response> entry_req(const json& body) {
    EntryReq req;
    auto kind = optional_text(body, "kind");
    if (!kind) return std::unexpected(std::move(kind.error()));
    req.kind = kind->value_or("");
    auto path = optional_text(body, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    req.path = std::move(*path);
    // A null name is no name: the agent server sends one for "not given".
    auto name = text_or_null(body, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    req.name = std::move(*name);
    return req;
}

std::expected<std::string, Response> rename_req(const json& body) { return text_field(body, "name"); }

}  // namespace tarnwick::web

// ---- Publishing ----

namespace tarnwick::web {

// Takes the raw body, because a PUT may come without one. Any method other than PUT gets the
// default request and its body is not looked at. Refusals here are 400, even for a wrong field
// type, where the other field readers answer 422.
std::expected<PublishReq, Response> publish_req(std::string_view method, std::string_view body) {
    if (method != "PUT") return PublishReq{};
    PublishReq req;
    req.reach = "open";
    if (body.empty()) return req;
    auto value = parse_json_strict(body);
    if (!value) return std::unexpected(text(400, "the body is not valid JSON: " + value.error().message));
    if (!value->is_object()) return std::unexpected(text(400, "the body must be a JSON object"));
    // A null reach counts as absent and keeps "open".
    if (const auto reach = value->find("reach"); reach != value->end() && !reach->is_null()) {
        if (!reach->is_string()) return std::unexpected(text(400, "the field `reach` must be text or null"));
        req.reach = reach->get<std::string>();
    }
    // A null rotate, unlike a null reach, is refused as not being a boolean.
    if (const auto rotate = value->find("rotate"); rotate != value->end()) {
        if (!rotate->is_boolean()) return std::unexpected(text(400, "the field `rotate` must be true or false"));
        req.rotate = rotate->get<bool>();
    }
    return req;
}

}  // namespace tarnwick::web

// ---- Tables ----

namespace tarnwick::web {

// Reading the id first also proves that the body is an object, which the lookup of cells relies
// on. The cells are taken as any JSON value without a check of their shape; absent or null leaves
// none.
std::expected<TableRowReq, Response> table_row_req(const json& body) {
    auto id = text_field(body, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    TableRowReq req{std::move(*id), std::nullopt};
    if (const auto cells = body.find("cells"); cells != body.end() && !cells->is_null()) req.cells = *cells;
    return req;
}

}  // namespace tarnwick::web

// ---- People: members, asks and invitations ----

namespace tarnwick::web {
namespace {
constexpr std::string_view k_role_words[] = {"viewer", "collaborator", "admin", "owner"};
}  // namespace

// Only did is required. An optional field that is absent leaves the value a new SpaceMemberReq
// starts with; null is accepted as absent for the role, but refused for name and member.
std::expected<SpaceMemberReq, Response> space_member_req(const json& body) {
    SpaceMemberReq req;
    auto did = text_field(body, "did");
    if (!did) return std::unexpected(std::move(did.error()));
    req.did = std::move(*did);
    auto role = word_field(body, "role", k_role_words);
    if (!role) return std::unexpected(std::move(role.error()));
    // The lookup is dereferenced without a test because word_field has already limited the word to
    // k_role_words. A word added to that list must also be one that role_named knows.
    if (*role) req.role = *roles::role_named(**role);
    auto name = optional_text(body, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    if (*name) req.name = std::move(**name);
    auto member = optional_bool(body, "member");
    if (!member) return std::unexpected(std::move(member.error()));
    if (*member) req.member = **member;
    return req;
}

std::expected<AskAnswer, Response> ask_answer(const json& body) {
    AskAnswer out;
    auto accept = bool_field(body, "accept");
    if (!accept) return std::unexpected(std::move(accept.error()));
    out.accept = *accept;
    auto role = word_field(body, "role", k_role_words);
    if (!role) return std::unexpected(std::move(role.error()));
    // Relies on k_role_words in the same way as space_member_req; without a role the answer keeps
    // its starting value.
    if (*role) out.role = *roles::role_named(**role);
    return out;
}

// Absent and empty both mean viewer. The word "owner", though a member's role elsewhere, is
// refused with 400 like an unknown word, and a null or a number is refused by optional_text with
// 422.
std::expected<roles::Role, Response> invite_role(const json& body) {
    auto given = optional_text(body, "role");
    if (!given) return std::unexpected(std::move(given.error()));
    const std::string word = given->value_or("");
    if (word.empty() || word == "viewer") return roles::Role::viewer;
    if (word == "collaborator") return roles::Role::collaborator;
    if (word == "admin") return roles::Role::admin;
    return std::unexpected(text(400, word + " is not a role to invite someone at"));
}

// Only accept is required; always and mine are false when absent, and a null is refused for each
// of the three.
std::expected<DecideReq, Response> decide_req(const json& body) {
    DecideReq out;
    auto accept = bool_field(body, "accept");
    if (!accept) return std::unexpected(std::move(accept.error()));
    out.accept = *accept;
    auto always = optional_bool(body, "always");
    if (!always) return std::unexpected(std::move(always.error()));
    out.always = always->value_or(false);
    auto mine = optional_bool(body, "mine");
    if (!mine) return std::unexpected(std::move(mine.error()));
    out.mine = mine->value_or(false);
    return out;
}

}  // namespace tarnwick::web

// ---- People: the book, knocks and the followers' pages ----

namespace tarnwick::web {

// An absent name becomes an empty string, so the caller sees no difference between the two.
std::expected<BookReq, Response> book_req(const json& body) {
    auto did = text_field(body, "did");
    if (!did) return std::unexpected(std::move(did.error()));
    auto name = optional_text(body, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    return BookReq{std::move(*did), std::move(*name).value_or("")};
}

std::expected<KnockReq, Response> knock_req(const json& body) {
    auto to = text_field(body, "to");
    if (!to) return std::unexpected(std::move(to.error()));
    auto line = optional_text(body, "text");
    if (!line) return std::unexpected(std::move(line.error()));
    return KnockReq{std::move(*to), std::move(*line).value_or("")};
}

std::expected<PageQ, Response> page_q(std::string_view query) {
    static constexpr std::string_view k_keys[] = {"offset", "limit"};
    auto values = query_once(query, k_keys);
    if (!values) return std::unexpected(std::move(values.error()));
    PageQ out;
    // The values hold no keys but those in k_keys, so whatever is not the offset is the limit. A
    // third key added there needs its own branch, or it would be read as the limit. A limit above
    // k_page_most is lowered to it without a refusal, the offset is not capped, and an empty value
    // such as "limit=" is refused.
    for (const auto& [key, value] : *values) {
        const auto number = whole_number(value);
        if (!number) return std::unexpected(text(400, "the query's `" + key + "` must be a whole number"));
        if (key == "offset") out.offset = *number;
        else out.limit = std::min(*number, k_page_most);
    }
    return out;
}

}  // namespace tarnwick::web

namespace tarnwick::web {

std::expected<MailReq, Response> mail_req(const json& body) {
    auto to = text_field(body, "to");
    if (!to) return std::unexpected(std::move(to.error()));
    // This local hides the function text() for the rest of the body, so a refusal built further
    // down could not call it by its plain name.
    auto text = optional_text(body, "body");
    if (!text) return std::unexpected(std::move(text.error()));
    return MailReq{std::move(*to), std::move(*text).value_or("")};
}

// The field must be present and must be a list, yet an empty list is valid and comes back as none:
// {"slots": []} gives none, {"slots": ["a"]} a list of one. A body that is not an object skips the
// first two checks and is refused by texts_field. The absence check must stay ahead of the call to
// at, which throws for a missing key.
std::expected<std::optional<std::vector<std::string>>, Response> mailboxes_req(const json& body) {
    if (body.is_object() && !body.contains("slots"))
        return std::unexpected(text(422, "the body lacks the field `slots`"));
    if (body.is_object() && body.at("slots").is_null())
        return std::unexpected(text(422, "the field `slots` must be a list of texts"));
    auto slots = texts_field(body, "slots");
    if (!slots) return std::unexpected(std::move(slots.error()));
    if (slots->value_or(std::vector<std::string>{}).empty()) return std::nullopt;
    return std::move(*slots);
}

// Answers yes or no and gives no reason. With the field "on", the bodies [], [true], {} and {"on":
// true} give true; [false], [true, true], {"on": null}, a bare true and text that does not parse
// give false.
bool mark_body(std::string_view body, std::string_view field) {
    const auto value = parse_json_strict(body);
    if (!value) return false;
    if (value->is_array()) {
        if (value->empty()) return true;
        return value->size() == 1 && (*value)[0].is_boolean() && (*value)[0].get<bool>();
    }
    if (!value->is_object()) return false;
    const auto found = value->find(std::string(field));
    if (found == value->end()) return true;
    return found->is_boolean() && found->get<bool>();
}

}  // namespace tarnwick::web

namespace tarnwick::web {

std::expected<AskDecide, Response> ask_decide(const json& body) {
    auto accept = bool_field(body, "accept");
    if (!accept) return std::unexpected(std::move(accept.error()));
    return AskDecide{*accept};
}

std::expected<BookmarkReq, Response> bookmark_req(const json& body) {
    auto link = text_field(body, "link");
    if (!link) return std::unexpected(std::move(link.error()));
    auto name = optional_text(body, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    return BookmarkReq{std::move(*link), std::move(*name).value_or("")};
}

}  // namespace tarnwick::web

// ---- Backups ----

namespace tarnwick::web {

namespace {

// A whole number of 32 bits, or none when absent or null; a negative, a
// fraction or anything larger is refused as the wrong type.
std::expected<std::optional<std::uint32_t>, Response> u32_or_null(const json& body, std::string_view name) {
    // Does not check that the body is an object, so callers do that first; otherwise a list or a
    // number would pass as a body without the field.
    const auto found = body.find(std::string(name));
    if (found == body.end() || found->is_null()) return std::nullopt;
    // The size is compared in 64 bits before narrowing: 4294967295 passes, while 4294967296 is
    // refused, where a plain cast would turn it into 0.
    if (!found->is_number_unsigned() || found->get<std::uint64_t>() > 0xFFFF'FFFFu)
        return std::unexpected(text(422, "the field `" + std::string(name) + "` must be a whole number"));
    return static_cast<std::uint32_t>(found->get<std::uint64_t>());
}

}  // namespace

// All three texts may be left out and are then empty, but a null in any of them is refused.
std::expected<TakeReq, Response> take_req(const json& body) {
    TakeReq req;
    for (auto [name, field] : {std::pair{"kind", &req.kind}, std::pair{"of", &req.of}, std::pair{"label", &req.label}}) {
        auto read = optional_text(body, name);
        if (!read) return std::unexpected(std::move(read.error()));
        *field = std::move(*read).value_or("");
    }
    return req;
}

// Absent, null and [] all give an empty list, so the caller cannot tell them apart.
std::expected<RestorePathsReq, Response> restore_paths_req(const json& body) {
    auto paths = texts_field(body, "paths");
    if (!paths) return std::unexpected(std::move(paths.error()));
    return RestorePathsReq{std::move(*paths).value_or(std::vector<std::string>{})};
}

// Each field may be absent or null, and both leave it unset in the patch. The object check has to
// come first, since neither the lookup of "on" nor u32_or_null makes one.
std::expected<backup::Patch, Response> backup_patch(const json& body) {
    if (!body.is_object()) return std::unexpected(text(422, "the body must be a JSON object"));
    backup::Patch patch;
    const auto on = body.find("on");
    if (on != body.end() && !on->is_null()) {
        if (!on->is_boolean()) return std::unexpected(text(422, "the field `on` must be true or false"));
        patch.on = on->get<bool>();
    }
    for (auto [name, field] : {std::pair{"days", &patch.days}, std::pair{"cap_pct", &patch.cap_pct}}) {
        auto read = u32_or_null(body, name);
        if (!read) return std::unexpected(std::move(read.error()));
        *field = *read;
    }
    return patch;
}

std::expected<std::uint32_t, Response> storage_req(const json& body) {
    if (!body.is_object()) return std::unexpected(text(422, "the body must be a JSON object"));
    // Tested apart from the null case below, because u32_or_null gives none for both and each has
    // its own message.
    if (!body.contains("pct")) return std::unexpected(text(422, "the body lacks the field `pct`"));
    auto pct = u32_or_null(body, "pct");
    if (!pct) return std::unexpected(std::move(pct.error()));
    if (!*pct) return std::unexpected(text(422, "the field `pct` must be a whole number"));
    return **pct;
}

std::expected<std::string, Response> reveal_req(const json& body) { return text_field(body, "path"); }

}  // namespace tarnwick::web

// ---- The recovery file ----

namespace tarnwick::web {

std::expected<std::string, Response> seal_req(const json& body) { return text_field(body, "passphrase"); }

// No field is required here, so an empty object is accepted. Each text is moved straight into the
// request through its pointer, and an absent one leaves the member as it was.
std::expected<RestoreReq, Response> restore_req(const json& body) {
    RestoreReq req;
    for (auto [name, into] : {std::pair<std::string_view, std::string*>{"passphrase", &req.passphrase},
                              {"handwritten", &req.handwritten},
                              {"seal", &req.seal}}) {
        auto value = optional_text(body, name);
        if (!value) return std::unexpected(std::move(value.error()));
        if (*value) *into = std::move(**value);
    }
    return req;
}

}  // namespace tarnwick::web

// ---- The person's own settings ----

namespace tarnwick::web {

// The kind is required; an absent frame becomes an empty string.
std::expected<DefaultReq, Response> default_req(const json& body) {
    auto kind = text_field(body, "kind");
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto frame = optional_text(body, "frame");
    if (!frame) return std::unexpected(std::move(frame.error()));
    return DefaultReq{std::move(*kind), frame->value_or("")};
}

// A missing or null list is read as an empty one and not refused, unlike in mailboxes_req.
std::expected<std::vector<std::string>, Response> tools_req(const json& body) {
    auto frames = texts_field(body, "frames");
    if (!frames) return std::unexpected(std::move(frames.error()));
    return frames->value_or(std::vector<std::string>{});
}

std::expected<std::string, Response> tool_req(const json& body) { return text_field(body, "tool"); }

}  // namespace tarnwick::web
