/*
 * Reads and writes the text in which chat ops pass between homes. read_put and read_sync take
 * incoming bodies apart, while sync_answer and push_batches append ops as JSON text up to a size
 * bound. Both writers also hand back a seq, which marks how far through the ops the text reaches.
 */
#include "daemon/chats/wire.hpp"

#include "daemon/chats/table.hpp"
#include "model/row_auth.hpp"
#include "util/json.hpp"

namespace tarnwick::chats {

bool transient(std::string_view key) { return key == k_here_row || key.ends_with(k_push_suffix); }

// A key that yields no author belongs to nobody, so it matches no address.
bool authored_by(std::string_view key, std::string_view address) {
    const auto author = roles::chat_row_author(k_table, key);
    return author && *author == address;
}

PutBody read_put(std::string_view body, std::string_view sender) {
    PutBody out;
    while (!body.empty()) {
        const std::size_t end = body.find('\n');
        const std::string_view line = body.substr(0, end);
        // The last line may lack a newline. Without this test npos + 1 would wrap to 0 and the
        // same line would be read forever.
        body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
        if (line.empty()) continue;
        auto op = store::read_op(line);
        if (!op) continue;
        if (transient(op->key)) {
            out.transient.push_back(std::move(*op));
        } else if (authored_by(op->key, sender)) {
            out.stored.push_back(std::move(*op));
        }
    }
    return out;
}

Result<SyncAnswer> read_sync(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return fail(ErrorKind::invalid, "their answer is not JSON");
    SyncAnswer out;
    if (const auto device = parsed->find("device"); device != parsed->end() && device->is_string())
        out.device = device->get<std::string>();
    if (const auto high = parsed->find("high"); high != parsed->end() && high->is_number_unsigned())
        out.high = high->get<std::uint64_t>();
    const auto ops = parsed->find("ops");
    if (ops == parsed->end() || !ops->is_array()) return out;
    out.ops.reserve(ops->size());
    for (const auto& element : *ops) {
        auto op = store::op_from_json(element);
        if (!op) {
            // Unlike read_put, which skips just the bad line, one bad element drops the ops
            // already read too; device and high stay set.
            out.ops.clear();
            return out;
        }
        out.ops.push_back(std::move(*op));
    }
    return out;
}

std::string sync_answer(std::string_view device, std::span<const store::OpRef> above, std::uint64_t last,
                        std::string_view me, std::size_t bound) {
    std::string ops = "[";
    std::uint64_t high = last;
    bool any = false;
    for (std::size_t i = 0; i < above.size(); ++i) {
        const store::OpRef& op = above[i];
        if (!authored_by(op.key, me)) continue;
        // Checked before an op goes, so that one always does; the asker
        // goes on after the last op looked at.
        if (any && ops.size() >= bound) {
            // `any` being true means i is at least 1. The op before may be another author's,
            // passed over but still looked at. This needs `above` in rising seq order. With a
            // bound of 10 and three 8-byte ops, the text is 9 bytes after the first and 18 after
            // the second, so the third waits and high is the second's seq.
            high = above[i - 1].seq;
            break;
        }
        if (any) ops += ',';
        op.append_json_text(ops);
        any = true;
    }
    ops += ']';
    // Put together only now because high is not known until the loop ends. The device goes through
    // json so that quotes in it are escaped.
    std::string out = R"({"device":)";
    out += json(std::string(device)).dump();
    out += ",\"high\":";
    out += std::to_string(high);
    out += ",\"ops\":";
    out += ops;
    out += '}';
    return out;
}

std::vector<PushBatch> push_batches(std::span<const store::OpRef> ops, std::size_t bound) {
    std::vector<PushBatch> out;
    for (const auto& op : ops) {
        std::string line;
        op.append_json_text(line);
        line += '\n';
        // The newline counts towards the bound. With a bound of 10, lines of 6 and 4 bytes share a
        // body and a next one of 3 starts another.
        if (out.empty() || (!out.back().body.empty() && out.back().body.size() + line.size() > bound))
            out.emplace_back();
        out.back().body += line;
        out.back().last = op.seq;
    }
    return out;
}

}  // namespace tarnwick::chats
