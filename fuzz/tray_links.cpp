// The links a desktop hands the tray and the desktop entry it writes. The
// first byte picks: a link read with `scheme_opens` (what it opens is the
// link's own text, and the control room's suffix carries only that), or a
// program path for `desktop_entry` (always ten lines, and the Exec value
// read back as a desktop reads it gives the path, as text).

#include <string>

#include "fuzz_util.hpp"
#include "tray/links.hpp"
#include "util/utf8.hpp"

namespace tarnwick::fuzz::target_tray_links {

namespace {

using namespace tarnwick;

constexpr std::size_t k_max_input = 16 * 1024;

// Besides the repeated reading, each result goes on through `room_entry`, whose query must stay
// the same whatever the link says; only the suffix may vary with the kind.
void link(std::string_view text) {
    const auto opens = tray::scheme_opens(text);
    require(opens == tray::scheme_opens(text), "link: two readings differ");
    const auto [query, suffix] = tray::room_entry(true, opens);
    require(query == "?go=settings", "link: the query changed");
    switch (opens.kind) {
        case tray::Opens::Kind::room:
            require(opens.text.empty() && suffix.empty(), "link: the room with a text");
            break;
        case tray::Opens::Kind::join:
            require(text.starts_with("tarnwick://join#") && opens.text == "#" + std::string(text.substr(16)),
                    "link: a join text not the link's");
            require(suffix == "&invite=" + opens.text.substr(1), "link: the invite suffix");
            // The suffix joins a query string, where `&` would begin another parameter and `%` an
            // escape. The cast keeps bytes from 0x80 up from counting as negative where `char` is
            // signed.
            for (char c : opens.text)
                require(static_cast<unsigned char>(c) > 0x20 && c != '&' && c != '%', "link: a join with a stray byte");
            break;
        case tray::Opens::Kind::add:
            // The cut at 19 falls after `?did=`, so the text kept still begins with `did:dht:`.
            require(text.starts_with("tarnwick://add?did=did:dht:") && opens.text == text.substr(19),
                    "link: an add text not the link's");
            require(suffix == "&add=" + opens.text, "link: the add suffix");
            break;
    }
}

// The Exec value's first argument, as a desktop reads it.
std::string program_of(std::string_view exec) {
    // Two layers come off in order: first the entry file's string escapes, then the quoting of
    // Exec. `"a\\\\b"` becomes `"a\\b"` in the first loop and `a\b` in the second.
    std::string value;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size()) {
            const char next = exec[++i];
            value += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next == 's' ? ' ' : next;
        } else {
            value += exec[i];
        }
    }
    // An unquoted value ends before its last ` %U`; without one, `rfind` gives `npos` and the
    // whole value is returned.
    if (value.empty() || value.front() != '"') return value.substr(0, value.rfind(" %U"));
    std::string out;
    for (std::size_t i = 1; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"') {
            // The comparison runs to the end of the value, so the closing quote must be followed
            // by exactly ` %U`.
            require(value.substr(i) == "\" %U", "entry: text after the quoted program");
            return out;
        }
        if (c == '\\') {
            require(i + 1 < value.size() && std::string_view("\"`$\\").find(value[i + 1]) != std::string_view::npos,
                    "entry: a stray backslash");
            out += value[++i];
        } else if (c == '%') {
            require(i + 1 < value.size() && value[i + 1] == '%', "entry: a lone percent sign");
            out += '%';
            ++i;
        } else {
            require(c != '`' && c != '$', "entry: an unescaped shell character");
            out += c;
        }
    }
    require(false, "entry: the quote never closes");
    return out;
}

void entry(std::string_view path) {
    const std::string text = tray::desktop_entry(path);
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n' ? 1 : 0;
    require(lines == 10 && text.back() == '\n', "entry: not ten lines");
    require(utf8_valid(text), "entry: not UTF-8");
    // The leading newline matches only at a line's start, so `TryExec=` is not taken. The end is
    // searched from one past it, or that same newline would be found again.
    const auto exec_at = text.find("\nExec=");
    require(exec_at != std::string::npos, "entry: no Exec line");
    const auto exec_end = text.find('\n', exec_at + 1);
    const std::string exec = text.substr(exec_at + 6, exec_end - exec_at - 6);
    std::string expected;
    // Newline, tab and carriage return stay because `program_of` restores them from escapes; other
    // control bytes are expected as U+FFFD.
    for (char c : utf8_replace_bad_bytes(path)) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n' && c != '\t' && c != '\r') || byte == 0x7f)
            expected += "\xEF\xBF\xBD";
        else
            expected += c;
    }
    require(program_of(exec) == expected, "entry: the program does not read back");
}

}  // namespace

TARNWICK_FUZZ_TARGET(tray_links) {
    if (size == 0 || size > k_max_input) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    // An odd first byte picks the entry, an even one the link; the size check above makes
    // `data[0]` readable.
    if (data[0] & 1)
        entry(rest);
    else
        link(rest);
    return 0;
}

}  // namespace tarnwick::fuzz::target_tray_links
