// The TOML side of an AI client's configuration edit. The edit is made on
// the text, so that the client's comments, order and layout stay: the
// server's own statements are cut, its section appended at the end. The
// edited text is kept only when it parses to exactly the document meant;
// anything this reading of the text does not foresee is refused untouched.

#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
// The parser's own checks assert on some malformed keys that its error path
// then refuses; outside text must get the refusal, not an abort.
#define TOML_ASSERT(expr) static_cast<void>(0)
#include <toml++/toml.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "agents/entries.hpp"
#include "util/utf8.hpp"

namespace tarnwick::agents::detail {

namespace {

using Path = std::vector<std::string>;

// One statement of a TOML text: a table header or a key and its value,
// with the key path it names from the root and its bytes, from the start
// of its line to past its line's end.
struct Statement {
    bool header = false;
    Path path;
    std::size_t begin = 0;
    std::size_t end = 0;
};

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Reads statements from a text that the parser has accepted.
class Scanner {
public:
    explicit Scanner(std::string_view text) : t_(text) {
        if (t_.starts_with("\xEF\xBB\xBF")) i_ = 3;  // a byte-order mark, which the parser allows
    }

    std::vector<Statement> statements() {
        std::vector<Statement> out;
        Path table;
        while (true) {
            skip_blank_lines();
            if (i_ >= t_.size()) break;
            Statement s;
            const auto nl = t_.rfind('\n', i_ == 0 ? 0 : i_ - 1);
            s.begin = (nl == std::string_view::npos || i_ == 0) ? 0 : nl + 1;
            if (t_[i_] == '[') {
                s.header = true;
                ++i_;
                const bool array = i_ < t_.size() && t_[i_] == '[';
                if (array) ++i_;
                s.path = key();
                i_ += array ? 2 : 1;
                table = s.path;
            } else {
                s.path = table;
                for (auto& part : key()) s.path.push_back(std::move(part));
                skip_spaces();
                ++i_;  // '='
                skip_spaces();
                value();
            }
            line_end();
            s.end = i_;
            out.push_back(std::move(s));
        }
        return out;
    }

private:
    bool at(std::string_view what) const { return t_.substr(i_, what.size()) == what; }

    void skip_spaces() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t')) ++i_;
    }
    void skip_comment() {
        if (i_ < t_.size() && t_[i_] == '#')
            while (i_ < t_.size() && t_[i_] != '\n') ++i_;
    }
    void skip_blank_lines() {
        while (i_ < t_.size()) {
            skip_spaces();
            skip_comment();
            if (i_ < t_.size() && (t_[i_] == '\n' || t_[i_] == '\r')) {
                ++i_;
                continue;
            }
            break;
        }
    }
    // Past the statement's trailing blanks, comment and newline.
    void line_end() {
        skip_spaces();
        skip_comment();
        if (i_ < t_.size() && t_[i_] == '\r') ++i_;
        if (i_ < t_.size() && t_[i_] == '\n') ++i_;
    }

    Path key() {
        Path out;
        while (true) {
            skip_spaces();
            std::string part;
            if (i_ < t_.size() && t_[i_] == '"') {
                ++i_;
                part = basic(false);
            } else if (i_ < t_.size() && t_[i_] == '\'') {
                ++i_;
                const auto close = t_.find('\'', i_);
                part = std::string(t_.substr(i_, close - i_));
                i_ = close == std::string_view::npos ? t_.size() : close + 1;
            } else {
                while (i_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[i_])) || t_[i_] == '_' ||
                                          t_[i_] == '-'))
                    part += t_[i_++];
            }
            out.push_back(std::move(part));
            skip_spaces();
            if (i_ < t_.size() && t_[i_] == '.') {
                ++i_;
                continue;
            }
            return out;
        }
    }

    // A basic string's text after its opening quote, escapes decoded.
    std::string basic(bool multi) {
        std::string out;
        while (i_ < t_.size()) {
            const char c = t_[i_];
            if (!multi && c == '"') {
                ++i_;
                return out;
            }
            if (multi && at("\"\"\"")) {
                i_ += 3;
                for (int extra = 0; extra < 2 && i_ < t_.size() && t_[i_] == '"'; ++extra) ++i_;
                return out;
            }
            if (c != '\\') {
                out += c;
                ++i_;
                continue;
            }
            ++i_;
            if (i_ >= t_.size()) break;
            const char e = t_[i_++];
            switch (e) {
                case 'b': out += '\b'; break;
                case 't': out += '\t'; break;
                case 'n': out += '\n'; break;
                case 'f': out += '\f'; break;
                case 'r': out += '\r'; break;
                case 'e': out += '\x1b'; break;
                case 'u':
                case 'U': {
                    const std::size_t digits = e == 'u' ? 4 : 8;
                    std::uint32_t cp = 0;
                    for (std::size_t k = 0; k < digits && i_ < t_.size(); ++k, ++i_)
                        cp = cp * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(t_[i_]))
                                                                      ? t_[i_] - '0'
                                                                      : (std::tolower(t_[i_]) - 'a' + 10));
                    append_utf8(out, cp);
                    break;
                }
                default:
                    // A line-ending backslash in a multi-line string; what it
                    // trims does not matter for skipping.
                    out += e;
            }
        }
        return out;
    }

    void string_value() {
        if (at("\"\"\"")) {
            i_ += 3;
            (void)basic(true);
        } else if (at("'''")) {
            i_ += 3;
            const auto close = t_.find("'''", i_);
            i_ = close == std::string_view::npos ? t_.size() : close + 3;
            for (int extra = 0; extra < 2 && i_ < t_.size() && t_[i_] == '\''; ++extra) ++i_;
        } else if (t_[i_] == '"') {
            ++i_;
            (void)basic(false);
        } else {
            ++i_;
            const auto close = t_.find('\'', i_);
            i_ = close == std::string_view::npos ? t_.size() : close + 1;
        }
    }

    void value() {
        if (i_ >= t_.size()) return;
        const char c = t_[i_];
        if (c == '"' || c == '\'') return string_value();
        if (c != '[' && c != '{') {
            while (i_ < t_.size() && t_[i_] != '\n' && t_[i_] != '\r' && t_[i_] != '#') ++i_;
            return;
        }
        std::size_t depth = 0;
        while (i_ < t_.size()) {
            const char d = t_[i_];
            if (d == '"' || d == '\'') {
                string_value();
                continue;
            }
            if (d == '#') {
                skip_comment();
                continue;
            }
            ++i_;
            if (d == '[' || d == '{') ++depth;
            if ((d == ']' || d == '}') && --depth == 0) return;
        }
    }

    std::string_view t_;
    std::size_t i_ = 0;
};

bool under(const Path& path, const Path& prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

std::string basic_string_text(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    static constexpr char k_hex[] = "0123456789ABCDEF";
                    out += "\\u00";
                    out += k_hex[u >> 4];
                    out += k_hex[u & 15];
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string key_text(std::string_view key) {
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
    return bare ? std::string(key) : basic_string_text(key);
}

// A JSON value of the entry written as a TOML value, objects inline.
Result<std::string> toml_value(const json& value) {
    if (value.is_string()) return basic_string_text(value.get<std::string>());
    if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
    if (value.is_number_integer()) return value.dump();
    std::string out;
    if (value.is_array()) {
        out = "[";
        for (const auto& item : value) {
            if (out.size() > 1) out += ", ";
            const std::string one = TRY(toml_value(item));
            out += one;
        }
        return out + "]";
    }
    if (value.is_object()) {
        out = "{";
        for (const auto& [k, v] : value.items()) {
            out += out.size() > 1 ? ", " : " ";
            const std::string one = TRY(toml_value(v));
            out += key_text(k) + " = " + one;
        }
        return out + (out.size() > 1 ? " }" : "}");
    }
    return fail(ErrorKind::invalid, "an entry holds a value TOML cannot write");
}

// The same value as the parser reads it back.
Result<toml::array> toml_array(const json& value);
Result<toml::table> toml_table(const json& value);

template <class Put>
Result<void> put_node(const json& value, Put&& put) {
    if (value.is_string()) put(value.get<std::string>());
    else if (value.is_boolean()) put(value.get<bool>());
    else if (value.is_number_integer()) put(value.get<std::int64_t>());
    else if (value.is_array()) {
        toml::array made = TRY(toml_array(value));
        put(std::move(made));
    } else if (value.is_object()) {
        toml::table made = TRY(toml_table(value));
        put(std::move(made));
    } else return fail(ErrorKind::invalid, "an entry holds a value TOML cannot write");
    return {};
}

Result<toml::array> toml_array(const json& value) {
    toml::array out;
    for (const auto& item : value) TRY((put_node(item, [&](auto&& v) { out.push_back(std::move(v)); })));
    return out;
}

Result<toml::table> toml_table(const json& value) {
    toml::table out;
    for (const auto& [k, v] : value.items())
        TRY((put_node(v, [&, key = k](auto&& one) { out.insert_or_assign(key, std::move(one)); })));
    return out;
}

// Equal documents, NaN equal to NaN: the parser's own comparison says a
// file holding `nan` differs from itself.
bool same(const toml::node& a, const toml::node& b) {
    if (a.type() != b.type()) return false;
    if (const auto* ta = a.as_table()) {
        const auto* tb = b.as_table();
        if (ta->size() != tb->size()) return false;
        for (const auto& [key, value] : *ta) {
            const toml::node* other = tb->get(key.str());
            if (other == nullptr || !same(value, *other)) return false;
        }
        return true;
    }
    if (const auto* aa = a.as_array()) {
        const auto* ab = b.as_array();
        if (aa->size() != ab->size()) return false;
        for (std::size_t i = 0; i < aa->size(); ++i)
            if (!same(*aa->get(i), *ab->get(i))) return false;
        return true;
    }
    if (const auto* fa = a.as_floating_point()) {
        const double x = fa->get();
        const double y = b.as_floating_point()->get();
        return (x != x && y != y) || x == y;
    }
    return toml::node_view<const toml::node>(&a) == toml::node_view<const toml::node>(&b);
}

// Debian's toml++ 3.3 reaches an unreachable point when it asks whether a
// character of three ranges (U+00A1..U+0499, U+2C5E..U+3057 but U+3000,
// U+FB26..U+FEFE) is white space, which it asks outside strings and right
// after a backslash in one. The parser therefore only ever reads a copy in
// which each such character stands replaced by one of the same length that
// it reads safely; the cuts are made on the text as it is.
bool trips_the_reader(std::uint32_t c) {
    if (c < 0xA1 || c > 0xFEFE || c == 0x3000) return false;
    const std::uint32_t range = (c - 0xA0) / 0x3FA;
    return range == 0 || range == 11 || range == 63;
}

std::string readable_copy(std::string_view text) {
    std::string out(text);
    for (std::size_t i = 0; i < out.size();) {
        const auto lead = static_cast<unsigned char>(out[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (i + length > out.size()) break;
        std::uint32_t c = length == 1 ? lead : length == 2 ? lead & 0x1Fu : length == 3 ? lead & 0x0Fu : lead & 0x07u;
        for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(out[i + k]) & 0x3Fu);
        if (trips_the_reader(c)) {
            // U+0500 and U+4E00: of the same lengths, and plainly no white space.
            if (length == 2) out.replace(i, 2, "\xD4\x80");
            else out.replace(i, 3, "\xE4\xB8\x80");
        }
        i += length;
    }
    return out;
}

std::string not_toml(std::string_view shown, std::string_view why) {
    return std::string(shown) + " is not TOML (" + std::string(why) + ") — not touching it";
}

Result<toml::table> parsed(std::string_view text, std::string_view shown) {
    if (text.find('\0') != std::string_view::npos)
        return fail(ErrorKind::invalid, not_toml(shown, "a NUL byte in the text"));
    if (!utf8_valid(text)) return fail(ErrorKind::invalid, not_toml(shown, "the text is not UTF-8"));
    // TOML allows no raw control character but tab and line ends, and the
    // parser trips over some of them in keys instead of refusing them.
    const bool control = std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7F;
    });
    if (control) return fail(ErrorKind::invalid, not_toml(shown, "a control character in the text"));
    const std::string readable = readable_copy(text);
    toml::parse_result result = toml::parse(readable);
    if (!result) {
        const auto& error = result.error();
        const std::string why = std::string(error.description()) + " at line " +
                                std::to_string(error.source().begin.line) + ", column " +
                                std::to_string(error.source().begin.column);
        return fail(ErrorKind::invalid, not_toml(shown, utf8_replace_bad_runs(why)));
    }
    return std::move(result.table());
}

}  // namespace

std::string toml_as_read(std::string_view text) { return readable_copy(text); }

Result<std::string> merged_toml(std::string_view text, std::string_view shown, std::string_view key,
                                std::string_view server, const std::optional<json>& server_entry) {
    toml::table meant = TRY(parsed(text, shown));
    toml::node* servers = meant.get(key);
    if (servers == nullptr) {
        meant.insert(key, toml::table{});
        servers = meant.get(key);
    }
    if (!servers->is_table())
        return fail(ErrorKind::invalid, std::string(key) + " in " + std::string(shown) + " is not a table — not touching it");
    const std::string server_read = readable_copy(server);
    servers->as_table()->erase(server_read);
    if (server_entry) {
        const json entry_read = TRY(parse_json(readable_copy(to_compact(*server_entry))));
        toml::table made = TRY(toml_table(entry_read));
        servers->as_table()->insert_or_assign(server_read, std::move(made));
    }

    // Cut every statement that defines the server, a section with all its
    // key lines, or a key line naming it from elsewhere; what lies between
    // (comments, blank lines) stays.
    const Path mine{std::string(key), std::string(server)};
    const std::vector<Statement> statements = Scanner(text).statements();
    std::vector<std::pair<std::size_t, std::size_t>> cuts;
    bool in_mine = false;
    for (const Statement& s : statements) {
        if (s.header) in_mine = under(s.path, mine);
        if (in_mine || under(s.path, mine)) {
            if (!cuts.empty() && cuts.back().second == s.begin) cuts.back().second = s.end;
            else cuts.emplace_back(s.begin, s.end);
        }
    }
    std::string out;
    std::size_t from = 0;
    for (const auto& [begin, end] : cuts) {
        out.append(text.substr(from, begin - from));
        from = end;
    }
    out.append(text.substr(from));

    if (server_entry) {
        if (!out.empty() && !out.ends_with('\n')) out += '\n';
        if (!out.empty() && !out.ends_with("\n\n")) out += '\n';
        out += "[" + key_text(key) + "." + key_text(server) + "]\n";
        for (const auto& [k, v] : server_entry->items()) {
            const std::string one = TRY(toml_value(v));
            out += key_text(k) + " = " + one + "\n";
        }
    }

    const auto again = parsed(out, shown);
    // A servers table left empty by a removal may go with its last server.
    if (!server_entry && again && !again->contains(key) && servers->as_table()->empty()) meant.erase(key);
    if (!again || !same(*again, meant))
        return fail(ErrorKind::invalid, not_toml(shown, "its servers could not be edited in place"));
    return out;
}

bool toml_has_server(std::string_view text, std::string_view key, std::string_view server) {
    const auto doc = parsed(text, "");
    if (!doc) return false;
    const toml::node* servers = doc->get(key);
    return servers != nullptr && servers->is_table() && servers->as_table()->contains(readable_copy(server));
}

}  // namespace tarnwick::agents::detail
