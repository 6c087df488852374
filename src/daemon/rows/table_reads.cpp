#include "daemon/rows/table_reads.hpp"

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

}  // namespace

std::vector<FileRow> file_rows_of(std::span<const store::OpRef> ops, std::vector<std::string>* unread) {
    std::vector<FileRow> out;
    for (const auto& op : ops) {
        if (!op.value) continue;
        auto parsed = store::sync::FileOp::parse(*op.value);
        if (!parsed) {
            if (unread) unread->emplace_back(op.key);
            continue;
        }
        out.push_back(FileRow{std::string(op.key), op.hlc, std::move(*parsed)});
    }
    return out;
}

std::map<std::string, TableRow> table_rows_in(std::span<const FileRow> rows, const space::Links& links) {
    std::map<std::string, TableRow> out;
    for (const auto& row : rows) {
        if (!row.op.table) continue;
        auto name = store::sync::table_of(row.path);
        if (!name || space::link_over(links, row.path)) continue;
        out[std::move(*name)] = TableRow{row.hlc, row.op.del};
    }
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

}  // namespace tarnwick::daemon
