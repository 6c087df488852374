/*
 * Turns untrusted text into small values and values back into text, keeping no state between
 * calls. An owner's request passes from read_open through fragment_of and read_fragment to a
 * LinkAsked, which published_match compares with the space's published links and fragment_for
 * writes out again. A visitor's body becomes one of three message types, and the answer functions
 * build the JSON sent back. Malformed JSON never surfaces as an error here: it reads as empty
 * texts or as Unusable.
 */
#include "daemon/live_link_rules.hpp"

#include "door/line.hpp"
#include "substrate/live.hpp"
#include "util/encoding.hpp"
#include "util/reflector_hosts.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon::livelink {

namespace {

std::optional<json> object_of(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

// A missing name and a value of another type both read as empty. In published_match an entry
// without a key therefore equals a link without one.
std::string string_at(const json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// An ordered_json writes names in the order they were inserted, so the callers must list them
// alphabetically themselves to keep the answers' keys sorted.
std::string compact(const ordered_json& value) { return value.dump(); }

}  // namespace

// A status outside the three named does not survive the round trip: 500 becomes unavailable, which
// status_of gives back as 503.
Error refuse(std::uint16_t status, std::string text) {
    const ErrorKind kind = status == 400   ? ErrorKind::invalid
                           : status == 403 ? ErrorKind::forbidden
                           : status == 404 ? ErrorKind::not_found
                                           : ErrorKind::unavailable;
    return Error{kind, std::move(text)};
}

std::uint16_t status_of(const Error& error) {
    switch (error.kind) {
        case ErrorKind::invalid: return 400;
        case ErrorKind::forbidden: return 403;
        case ErrorKind::not_found: return 404;
        default: return 503;
    }
}

// The percent sign is itself encoded, so decoding gives the same path back. For example, "a b/50%"
// becomes "a%20b/50%25".
std::string encode_path(std::string_view path) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : path) {
        // Without the cast, a byte from 0x80 up could be negative where char is signed, and the
        // shift below would index outside k_hex.
        const auto b = static_cast<unsigned char>(c);
        const bool kept = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                          b == '.' || b == '_' || b == '~' || b == '/';
        if (kept) {
            out += c;
        } else {
            out += '%';
            out += k_hex[b >> 4];
            out += k_hex[b & 0xf];
        }
    }
    return out;
}

// Only outer spaces are dropped: " Blue Fox " equals "blue fox", while "bluefox" does not.
bool same_word(std::string_view a, std::string_view b) {
    return unicode_lower(trim_unicode_space(a)) == unicode_lower(trim_unicode_space(b));
}

OpenAsk read_open(std::string_view body) {
    const auto object = object_of(body);
    if (!object) return {};
    return OpenAsk{string_at(*object, "url"), std::string(trim_unicode_space(string_at(*object, "word")))};
}

bool word_fits(std::string_view word) {
    const std::size_t n = utf8_count(word);
    return n >= k_word_least && n <= k_word_most;
}

// The result points into the caller's text, which must outlive it.
std::string_view fragment_of(std::string_view link) {
    const auto hash = link.rfind('#');
    return hash == std::string_view::npos ? link : link.substr(hash + 1);
}

// For example, "abc:k1+p9/docs/a%20b?x" splits into the head "abc:k1+p9" and the tail
// "/docs/a%20b?x", giving address "abc", key "k1" and path "docs/a b". Splitting at the first
// slash comes first, so a colon or plus sign in the path is not taken for part of the head.
Result<LinkAsked> read_fragment(std::string_view fragment) {
    LinkAsked out;
    if (fragment.starts_with("p=")) {
        out.profile = true;
        out.address = std::string(fragment.substr(2));
        return out;
    }
    const auto slash = fragment.find('/');
    const std::string_view head = fragment.substr(0, slash);
    std::string_view tail = slash == std::string_view::npos ? std::string_view() : fragment.substr(slash);
    const auto colon = head.find(':');
    out.address = std::string(head.substr(0, colon));
    if (colon != std::string_view::npos) {
        const std::string_view key = head.substr(colon + 1);
        out.key = std::string(key.substr(0, key.find('+')));
    }
    while (tail.starts_with('/')) tail.remove_prefix(1);
    // The cut comes before decoding, so an encoded "%3F" stays in the path as a question mark that
    // belongs to a name.
    tail = tail.substr(0, tail.find('?'));
    auto path = door::percent_decode(tail);
    if (!path) return std::unexpected(refuse(400, "That link's path can't be read."));
    out.path = std::move(*path);
    return out;
}

std::string fragment_for(std::string_view address, std::string_view key, std::string_view path) {
    std::string out = "#" + std::string(address);
    if (!key.empty()) out += ":" + std::string(key);
    if (!path.empty()) out += "/" + encode_path(path);
    return out;
}

// The result is built from the asked link alone, so which entry matches first does not change it;
// the entries only decide whether there is one.
std::optional<std::string> published_match(const json& links, const LinkAsked& link) {
    static constexpr std::string_view k_files = "files/";
    if (!links.is_object()) return std::nullopt;
    // A JSON object iterates its names in byte order.
    for (const auto& [name, entry] : links.items()) {
        if (!entry.is_object()) continue;
        if (string_at(entry, "reach") == "members") continue;
        if (string_at(entry, "address") != link.address || string_at(entry, "key") != link.key) continue;
        bool matches = false;
        if (name.starts_with(k_files)) {
            const std::string_view rest = std::string_view(name).substr(k_files.size());
            // The slash check keeps the match to whole segments: "docs" covers "docs/a.txt" but
            // not "docs2/a.txt". The size test before it keeps the index in range.
            matches = rest.empty() || rest == link.path ||
                      (link.path.size() > rest.size() && link.path.starts_with(rest) && link.path[rest.size()] == '/');
        } else {
            matches = link.path.empty();
        }
        if (matches) return fragment_for(link.address, link.key, link.path);
    }
    return std::nullopt;
}

VisitorMessage read_visitor(std::string_view body) {
    const auto object = object_of(body);
    if (!object) return Unusable{};
    // The name alone decides, whatever its value, and it wins over a key and box in the same
    // message.
    if (object->contains("hello")) return Hello{};
    const auto pk = object->find("pk");
    const auto box = object->find("box");
    if (pk == object->end() || !pk->is_string() || box == object->end() || !box->is_string()) return Unusable{};
    const auto key = base64url_decode(pk->get_ref<const std::string&>());
    // The copy below fills a fixed array of 32 bytes, so any other length must be turned away
    // first.
    if (!key || key->size() != 32) return Unusable{};
    auto sealed = base64url_decode(box->get_ref<const std::string&>());
    if (!sealed) return Unusable{};
    Try out;
    std::copy(key->begin(), key->end(), out.pk.begin());
    out.box = std::move(*sealed);
    return out;
}

std::string word_in(std::string_view plaintext) {
    const auto object = object_of(plaintext);
    return object ? string_at(*object, "word") : std::string();
}

std::string hello_answer(std::span<const std::uint8_t, 32> pk) {
    return compact(ordered_json{{"pk", base64url_encode(ByteView(pk.data(), pk.size()))}, {"v", 1}});
}
std::string gone_answer() { return R"({"gone":true,"ok":false})"; }
std::string wrong_answer() { return R"({"ok":false})"; }
std::string wait_answer() { return R"({"ok":false,"wait":true})"; }
std::string right_answer(ByteView sealed) {
    return compact(ordered_json{{"box", base64url_encode(sealed)}, {"ok", true}});
}
std::string sealed_answer(std::string_view mark, std::string_view name, std::string_view url) {
    return compact(ordered_json{{"mark", mark}, {"name", name}, {"url", url}});
}

// The number is the host's place in k_reflector_hosts counted from 1, so reordering that list
// would change the tokens and the codes made from them.
std::optional<std::string> reflector_token(std::string_view host) {
    for (std::size_t i = 0; i < hail::k_reflector_hosts.size(); ++i)
        if (hail::k_reflector_hosts[i] == host) return "m" + std::to_string(i + 1);
    return std::nullopt;
}

// The code stays null when the reflector is not a built-in one or no code can be made from the
// handle.
ordered_json listed(const Listing& link) {
    ordered_json code = nullptr;
    if (const auto token = reflector_token(link.reflector))
        if (auto made = hail::live::live_code(*token, link.handle)) code = std::move(*made);
    return ordered_json{{"code", code},         {"given", link.given}, {"handle", link.handle},
                        {"id", link.id},        {"reflector", link.reflector}, {"url", link.url}};
}

}  // namespace tarnwick::daemon::livelink
