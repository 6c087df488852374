#include "daemon/rows/table_reads.hpp"

#include <algorithm>
#include <deque>
#include <set>
#include <utility>

#include "store/walk.hpp"

namespace tarnwick::daemon {
namespace {

// One cell's text: nothing for an absent value or null, a string's own
// characters, anything else as compact JSON.
std::string cell_text(const ordered_json* value) {
    if (!value || value->is_null()) return {};
    if (value->is_string()) return value->get<std::string>();
    return to_compact(*value);
}

void put_cell(std::string& out, std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += text;
        return;
    }
    out += '"';
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}


// ---- Text as the compact writer gives it ----

// One member of a row's top-level object: its key (the text between the
// quotes, escapes undone only when it has any) and its value's text.
struct TopMember {
    std::string_view key;
    std::string_view value;
};

constexpr int k_scan_depth = 64;

bool is_hex_lower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
int hex_value(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

// The length of a well-formed UTF-8 sequence at the start of `text` (no
// overlong form, no surrogate, nothing past U+10FFFF); 0 for anything else.
std::size_t utf8_run(std::string_view text) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto tail = [&](std::size_t i) { return i < text.size() && (b(i) & 0xC0) == 0x80; };
    const unsigned char lead = b(0);
    if (lead >= 0xC2 && lead <= 0xDF) return tail(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!tail(1) || !tail(2)) return 0;
        if (lead == 0xE0 && b(1) < 0xA0) return 0;
        if (lead == 0xED && b(1) > 0x9F) return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!tail(1) || !tail(2) || !tail(3)) return 0;
        if (lead == 0xF0 && b(1) < 0x90) return 0;
        if (lead == 0xF4 && b(1) > 0x8F) return 0;
        return 4;
    }
    return 0;
}

// A scan of one JSON text that accepts only what the compact writer would
// give for it: no blank outside strings, the writer's escapes alone (the
// short ones, else \u00xx in lower case, for controls only), raw UTF-8,
// integers without a leading zero or "-0", no member named twice in one
// object. With `top`, the members of a top-level object are added to it
// (taken back when the text is refused). `keys` is room kept from one scan
// to the next.
class DumpedScan {
public:
    DumpedScan(std::string_view text, std::vector<TopMember>* top, std::vector<std::string_view>& keys)
        : text_(text), top_(top), keys_(keys), keys_base_(keys.size()), top_base_(top ? top->size() : 0) {}

    bool whole() {
        const bool ok = value(0) && at_ == text_.size();
        keys_.resize(keys_base_);
        if (!ok && top_) top_->resize(top_base_);
        return ok;
    }

private:
    bool more() const { return at_ < text_.size(); }
    char peek() const { return text_[at_]; }

    bool value(int depth) {
        if (!more()) return false;
        switch (peek()) {
            case '{': return object(depth);
            case '[': return array(depth);
            case '"': return string();
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default: return number();
        }
    }

    bool word(std::string_view w) {
        if (text_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }

    bool string() {
        ++at_;  // the opening quote
        while (more()) {
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                if (at_ + 1 >= text_.size()) return false;
                const char e = text_[at_ + 1];
                if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
                    at_ += 2;
                    continue;
                }
                if (e != 'u' || at_ + 6 > text_.size()) return false;
                const std::string_view hex = text_.substr(at_ + 2, 4);
                if (hex[0] != '0' || hex[1] != '0' || !is_hex_lower(hex[2]) || !is_hex_lower(hex[3])) return false;
                const int code = hex_value(hex[2]) * 16 + hex_value(hex[3]);
                // The writer gives these their short forms.
                if (code >= 0x20 || code == 0x08 || code == 0x09 || code == 0x0A || code == 0x0C || code == 0x0D)
                    return false;
                at_ += 6;
                continue;
            }
            if (c < 0x80) {
                ++at_;
                continue;
            }
            const std::size_t run = utf8_run(text_.substr(at_));
            if (run == 0) return false;
            at_ += run;
        }
        return false;
    }

    bool digits() {
        const std::size_t from = at_;
        while (more() && peek() >= '0' && peek() <= '9') ++at_;
        return at_ > from;
    }

    bool number() {
        const std::size_t from = at_;
        if (more() && peek() == '-') ++at_;
        const std::size_t first = at_;
        if (!digits()) return false;
        if (text_[first] == '0' && at_ - first > 1) return false;
        bool fraction = false;
        if (more() && peek() == '.') {
            ++at_;
            if (!digits()) return false;
            fraction = true;
        }
        if (more() && (peek() == 'e' || peek() == 'E')) {
            ++at_;
            if (more() && (peek() == '+' || peek() == '-')) ++at_;
            if (!digits()) return false;
            fraction = true;
        }
        const std::string_view token = text_.substr(from, at_ - from);
        if (!fraction) return at_ - first <= 18 && token != "-0";
        // The writer's own spelling of a double is its shortest round trip;
        // asking it is simpler than agreeing with it.
        const auto read = ordered_json::parse(token, nullptr, false);
        return !read.is_discarded() && read.is_number_float() && to_compact(read) == token;
    }

    bool array(int depth) {
        if (depth >= k_scan_depth) return false;
        ++at_;
        if (more() && peek() == ']') {
            ++at_;
            return true;
        }
        while (true) {
            if (!value(depth + 1)) return false;
            if (!more()) return false;
            if (peek() == ']') {
                ++at_;
                return true;
            }
            if (peek() != ',') return false;
            ++at_;
        }
    }

    bool object(int depth) {
        if (depth >= k_scan_depth) return false;
        ++at_;
        const std::size_t base = keys_.size();
        bool closed = false;
        if (more() && peek() == '}') {
            ++at_;
            closed = true;
        }
        while (!closed) {
            if (!more() || peek() != '"') return false;
            const std::size_t key_at = at_;
            if (!string()) return false;
            // The text between the quotes: an escape has one spelling here,
            // so equal texts are equal keys.
            const std::string_view key = text_.substr(key_at + 1, at_ - key_at - 2);
            keys_.push_back(key);
            if (!more() || peek() != ':') return false;
            ++at_;
            const std::size_t value_at = at_;
            if (!value(depth + 1)) return false;
            if (depth == 0 && top_) top_->push_back(TopMember{key, text_.substr(value_at, at_ - value_at)});
            if (!more()) return false;
            if (peek() == '}') {
                ++at_;
                closed = true;
            } else if (peek() == ',') {
                ++at_;
            } else {
                return false;
            }
        }
        const auto first = keys_.begin() + static_cast<std::ptrdiff_t>(base);
        bool repeated = false;
        if (keys_.size() - base <= 8) {
            for (auto a = first; !repeated && a != keys_.end(); ++a) repeated = std::find(first, a, *a) != a;
        } else {
            std::sort(first, keys_.end());
            repeated = std::adjacent_find(first, keys_.end()) != keys_.end();
        }
        keys_.resize(base);
        return !repeated;
    }

    std::string_view text_;
    std::vector<TopMember>* top_;
    std::vector<std::string_view>& keys_;  // the keys of the objects open, a stack
    std::size_t keys_base_;
    std::size_t top_base_;
    std::size_t at_ = 0;
};

// A string's text between its quotes with the writer's escapes undone.
void unescape_into(std::string& out, std::string_view quoted) {
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        if (quoted[i] != '\\') {
            out += quoted[i];
            continue;
        }
        const char e = quoted[++i];
        switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u':
                out += static_cast<char>(hex_value(quoted[i + 3]) * 16 + hex_value(quoted[i + 4]));
                i += 4;
                break;
            default: out += e; break;  // '"' and '\\'
        }
    }
}

// An id as the compact writer quotes it.
void put_json_string(std::string& out, std::string_view text) {
    const bool plain = std::ranges::all_of(text, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x7F && c != '"' && c != '\\';
    });
    if (!plain) {
        out += to_compact(ordered_json(std::string(text)));
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

// Hands `row` the rows that are shown, in the ops' order: each one's id
// (valid for that call only) and its stored text.
template <class Row>
void shown_rows(std::span<const store::OpRef> ops, std::string_view prefix, std::string_view presented, Row&& row) {
    std::string key;
    for (const auto& op : ops) {
        if (!op.value) continue;
        key.assign(presented);
        key += op.key;
        if (!std::string_view(key).starts_with(prefix)) continue;
        const std::string_view id = std::string_view(key).substr(prefix.size());
        if (id.starts_with('_')) continue;
        row(id, *op.value);
    }
}

// The stored text when it is as the writer gives it, else the text written
// again from what it reads as (kept in `rewritten`, whose elements never
// move); none for a value that does not read. The top-level members go to
// `top` as `DumpedScan` adds them.
std::optional<std::string_view> dumped_text(std::string_view stored, std::vector<TopMember>* top,
                                            std::vector<std::string_view>& keys, std::deque<std::string>& rewritten) {
    if (DumpedScan(stored, top, keys).whole()) return stored;
    auto cells = parse_ordered_json_strict(stored);
    if (!cells) return std::nullopt;
    const std::string_view again = rewritten.emplace_back(to_compact(*cells));
    DumpedScan(again, top, keys).whole();
    return again;
}

}  // namespace

std::optional<FileRow> file_row_of(const store::OpRef& op, std::vector<std::string>* unread) {
    if (!op.value) return std::nullopt;
    auto parsed = store::sync::FileOp::parse(*op.value);
    if (!parsed) {
        if (unread) unread->emplace_back(op.key);
        return std::nullopt;
    }
    return FileRow{std::string(op.key), op.hlc, std::move(*parsed)};
}

std::vector<FileRow> file_rows_of(std::span<const store::OpRef> ops, std::vector<std::string>* unread) {
    std::vector<FileRow> out;
    for (const auto& op : ops)
        if (auto row = file_row_of(op, unread)) out.push_back(std::move(*row));
    return out;
}

void add_table_row(std::map<std::string, TableRow>& rows, const FileRow& row, const space::Links& links) {
    if (!row.op.table) return;
    auto name = store::sync::table_of(row.path);
    if (!name || space::link_over(links, row.path)) return;
    rows[std::move(*name)] = TableRow{row.hlc, row.op.del};
}

std::map<std::string, TableRow> table_rows_in(std::span<const FileRow> rows, const space::Links& links) {
    std::map<std::string, TableRow> out;
    for (const auto& row : rows) add_table_row(out, row, links);
    return out;
}

Result<std::vector<store::Op>> listed_ops(std::string_view body) {
    auto ops = store::read_op_list(body);
    if (!ops) return fail(ErrorKind::invalid, ops.error().message);
    return std::move(*ops);
}

ordered_json rows_of(std::span<const store::Op> ops, std::string_view prefix) {
    ordered_json rows = ordered_json::array();
    for (const auto& op : ops) {
        if (!op.value || !op.key.starts_with(prefix)) continue;
        const std::string_view id = std::string_view(op.key).substr(prefix.size());
        if (id.starts_with('_')) continue;
        auto cells = parse_ordered_json_strict(*op.value);
        if (!cells) continue;
        ordered_json row = ordered_json::object();
        row["cells"] = std::move(*cells);
        row["id"] = std::string(id);
        rows.push_back(std::move(row));
    }
    ordered_json out = ordered_json::object();
    out["rows"] = std::move(rows);
    return out;
}

std::string rows_csv(const ordered_json& rows) {
    std::set<std::string> columns;
    if (rows.is_array())
        for (const auto& row : rows) {
            if (!row.is_object()) continue;
            const auto cells = row.find("cells");
            if (cells == row.end() || !cells->is_object()) continue;
            for (const auto& [name, value] : cells->items()) columns.insert(name);
        }
    std::string out = "id";
    for (const auto& name : columns) {
        out += ',';
        put_cell(out, name);
    }
    out += "\r\n";
    if (!rows.is_array()) return out;
    for (const auto& row : rows) {
        const ordered_json* id = nullptr;
        const ordered_json* cells = nullptr;
        if (row.is_object()) {
            if (auto found = row.find("id"); found != row.end()) id = &*found;
            if (auto found = row.find("cells"); found != row.end() && found->is_object()) cells = &*found;
        }
        put_cell(out, cell_text(id));
        for (const auto& name : columns) {
            out += ',';
            const ordered_json* value = nullptr;
            if (cells)
                if (auto found = cells->find(name); found != cells->end()) value = &*found;
            put_cell(out, cell_text(value));
        }
        out += "\r\n";
    }
    return out;
}

bool as_dumped(std::string_view text) {
    std::vector<std::string_view> keys;
    return DumpedScan(text, nullptr, keys).whole();
}

std::string rows_json_text(std::span<const store::OpRef> ops, std::string_view prefix, std::string_view presented) {
    std::string out = "{\"rows\":[";
    std::size_t stored = 0;
    for (const auto& op : ops) stored += op.value ? op.value->size() + op.key.size() + 20 : 0;
    out.reserve(stored + 4);
    std::deque<std::string> rewritten;
    std::vector<std::string_view> keys;
    bool first = true;
    shown_rows(ops, prefix, presented, [&](std::string_view id, std::string_view value) {
        const auto cells = dumped_text(value, nullptr, keys, rewritten);
        if (!cells) return;
        if (!first) out += ',';
        first = false;
        out += "{\"cells\":";
        out += *cells;
        out += ",\"id\":";
        put_json_string(out, id);
        out += '}';
    });
    out += "]}";
    return out;
}

std::string rows_csv_text(std::span<const store::OpRef> ops, std::string_view prefix, std::string_view presented) {
    // Each row's id and its top-level members, by key, as ranges of two
    // lists shared by all rows.
    struct CsvRow {
        std::size_t id_at, id_size;
        std::size_t cells_at, cells_end;
    };
    std::vector<CsvRow> rows;
    std::string ids;
    std::vector<TopMember> members;
    std::deque<std::string> rewritten;
    std::vector<std::string_view> keys;
    std::set<std::string, std::less<>> columns;
    // The previous row's keys: a table's rows mostly share theirs, and
    // then the columns need no look-up.
    std::vector<std::string_view> last_keys;
    shown_rows(ops, prefix, presented, [&](std::string_view id, std::string_view value) {
        const std::size_t at = members.size();
        if (!dumped_text(value, &members, keys, rewritten)) return;
        const auto mine = std::span(members).subspan(at);
        for (auto& member : mine)
            if (member.key.find('\\') != std::string_view::npos) {
                std::string plain;
                unescape_into(plain, member.key);
                member.key = rewritten.emplace_back(std::move(plain));
            }
        const bool same = std::ranges::equal(mine, last_keys, {}, &TopMember::key);
        if (!same) {
            last_keys.clear();
            for (const auto& member : mine) {
                last_keys.push_back(member.key);
                if (!columns.contains(member.key)) columns.emplace(member.key);
            }
        }
        if (!std::ranges::is_sorted(mine, {}, &TopMember::key)) std::ranges::sort(mine, {}, &TopMember::key);
        rows.push_back(CsvRow{ids.size(), id.size(), at, members.size()});
        ids += id;
    });
    std::string out = "id";
    for (const auto& name : columns) {
        out += ',';
        put_cell(out, name);
    }
    out += "\r\n";
    std::string text;
    for (const auto& row : rows) {
        put_cell(out, std::string_view(ids).substr(row.id_at, row.id_size));
        auto member = members.begin() + static_cast<std::ptrdiff_t>(row.cells_at);
        const auto end = members.begin() + static_cast<std::ptrdiff_t>(row.cells_end);
        for (const auto& name : columns) {
            out += ',';
            while (member != end && member->key < name) ++member;
            if (member == end || member->key != name || member->value == "null") continue;
            if (member->value.front() != '"') {
                put_cell(out, member->value);
                continue;
            }
            text.clear();
            unescape_into(text, member->value.substr(1, member->value.size() - 2));
            put_cell(out, text);
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace tarnwick::daemon
