// The desktop entry's text, links and the control room's entries: pure.

#include "tray/links.hpp"

#include <unicode/uchar.h>

#include "daemon/invites/forms.hpp"
#include "release/url.hpp"
#include "substrate/record_error.hpp"
#include "util/utf8.hpp"

namespace tarnwick::tray {
namespace {

constexpr std::string_view k_join = "tarnwick://join#";
constexpr std::string_view k_add = "tarnwick://add?did=";
constexpr std::string_view k_did = "did:dht:";
constexpr std::size_t k_code_min = 16, k_code_max = 64;
constexpr std::string_view k_plain_path_marks = "/._-+,@:=";

bool address_ok(std::string_view text) { return hail::record::decode_pk(text).has_value(); }

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}
bool hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<Opens> join_of(std::string_view link) {
    if (link.size() < k_join.size() || !link.starts_with(k_join)) return std::nullopt;
    const std::string_view rest = link.substr(k_join.size());
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos || !address_ok(rest.substr(0, colon))) return std::nullopt;
    const std::string_view after = rest.substr(colon + 1);
    const auto plus = after.find('+');
    if (plus == std::string_view::npos || plus == 0) return std::nullopt;
    for (char c : after.substr(0, plus))
        if (!word_char(c)) return std::nullopt;
    const std::string_view code = after.substr(plus + 1);
    if (code.size() < k_code_min || code.size() > k_code_max) return std::nullopt;
    for (char c : code)
        if (!hex_char(c)) return std::nullopt;
    if (!parse_link(rest)) return std::nullopt;
    return Opens{Opens::Kind::join, "#" + std::string(rest)};
}

std::optional<Opens> add_of(std::string_view link) {
    if (!link.starts_with(k_add)) return std::nullopt;
    const std::string_view rest = link.substr(k_add.size());
    if (!rest.starts_with(k_did)) return std::nullopt;
    if (!address_ok(rest.substr(k_did.size()))) return std::nullopt;
    return Opens{Opens::Kind::add, std::string(rest)};
}

bool plain_path(const std::u32string& chars) {
    for (char32_t c : chars) {
        if (c < 0x80 && k_plain_path_marks.find(static_cast<char>(c)) != std::string_view::npos) continue;
        if (u_isalnum(static_cast<UChar32>(c))) continue;
        return false;
    }
    return true;
}

}  // namespace

std::string exec_quoted(std::string_view program) {
    const std::string text = utf8_replace_bad_bytes(program);
    if (auto chars = utf8_decode(text); chars && !chars->empty() && plain_path(*chars)) return text;
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\\\\\";
                break;
            case '"':
            case '`':
            case '$':
                out += "\\\\";
                out += c;
                break;
            case '%':
                out += "%%";
                break;
            // A control character would start a line of its own: inside the
            // quotes it takes the entry's string escape.
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    out += "\xEF\xBF\xBD";  // no escape exists for the rest
                else
                    out += c;
        }
    }
    out += "\"";
    return out;
}

std::string desktop_entry(std::string_view program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tarnwick\n"
           "Comment=Your spaces, served from this computer\n"
           "Exec=" +
           exec_quoted(program) +
           " %U\n"
           "Icon=tarnwick\n"
           "Terminal=false\n"
           "Categories=Network;Utility;\n"
           "MimeType=x-scheme-handler/tarnwick;\n"
           "StartupNotify=false\n";
}

bool parse_link(std::string_view link) { return daemon::parse_link_keys(link).has_value(); }

Opens scheme_opens(std::string_view link) {
    if (auto join = join_of(link)) return *join;
    if (auto add = add_of(link)) return *add;
    return {};
}

namespace {
std::string query_of(std::optional<bool> onboarded) {
    return onboarded == false ? "?go=settings&at=welcome" : "?go=settings";
}
}  // namespace

std::pair<std::string, std::string> room_entry(std::optional<bool> onboarded, const Opens& opens) {
    std::string suffix;
    switch (opens.kind) {
        case Opens::Kind::room:
            break;
        case Opens::Kind::join: {
            std::string_view text = opens.text;
            while (text.starts_with('#')) text.remove_prefix(1);
            suffix = "&invite=" + std::string(text);
            break;
        }
        case Opens::Kind::add:
            suffix = "&add=" + opens.text;
            break;
    }
    return {query_of(onboarded), suffix};
}

std::pair<std::string, std::string> renamed_entry(std::optional<bool> onboarded) {
    return {query_of(onboarded), "&renamed"};
}

bool is_outbound(std::string_view url) { return ::tarnwick::release::allowed_url(url); }

}  // namespace tarnwick::tray
