#include "frames/reader.hpp"

#include <charconv>
#include <iostream>
#include <mutex>
#include <utility>

#include "util/encoding.hpp"
#include "util/utf8.hpp"

namespace tarnwick::arbiter {

namespace {

std::uint64_t waiter_id(const json& line) {
    const auto it = line.find("id");
    if (it == line.end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
}

std::string text_or(const json& line, const char* key, std::string fallback) {
    const auto it = line.find(key);
    if (it == line.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

// The id of the call an over-long line answers, when its first bytes carry
// our key and a plain id: the arbiter writes `skey`, `type` and `id` first.
std::uint64_t head_waiter(std::string_view head, std::string_view skey) {
    const std::string stamp = "\"skey\":\"" + std::string(skey) + "\"";
    if (skey.empty() || head.find(stamp) == std::string_view::npos) return 0;
    const auto at = head.find("\"id\":");
    if (at == std::string_view::npos) return 0;
    const char* first = head.data() + at + 5;
    const char* last = head.data() + head.size();
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(first, last, id);
    if (ec != std::errc{} || end == last || (*end != ',' && *end != '}')) return 0;
    return id;
}

json answer_of(const json& id, std::string_view skey, Result<json> outcome) {
    json out = json::object();
    out["skey"] = skey;
    out["type"] = "kv_reply";
    out["id"] = id;
    out["ok"] = outcome.has_value();
    if (outcome) {
        out["result"] = std::move(*outcome);
    } else {
        out["error"] = std::move(outcome.error().message);
    }
    return out;
}

// A reply line read without building a tree: a flat object whose values
// are plain strings (printable ASCII, no escapes), non-negative integers,
// true, false or null. A later field of the same name wins, as in the full
// parse. Anything else gives up, and the full parse decides.
struct FlatAnswer {
    enum class Is { missing, text, count, other };
    struct Field {
        Is is = Is::missing;
        std::string_view text;
        std::uint64_t count = 0;
    };
    Field skey, type, id, status, ctype, body;
};

bool flat_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<FlatAnswer> scan_answer(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    const auto skip = [&] {
        while (p != end && flat_space(*p)) ++p;
    };
    // A string without escapes or bytes outside printable ASCII.
    const auto string_at = [&](std::string_view& out) {
        if (p == end || *p != '"') return false;
        const char* first = ++p;
        for (; p != end; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"') break;
            if (c < 0x20 || c >= 0x7F || c == '\\') return false;
        }
        if (p == end) return false;
        out = std::string_view(first, static_cast<std::size_t>(p - first));
        ++p;
        return true;
    };
    const auto word_at = [&](std::string_view word) {
        if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word) return false;
        p += word.size();
        return true;
    };
    FlatAnswer out;
    skip();
    if (p == end || *p != '{') return std::nullopt;
    ++p;
    skip();
    if (p != end && *p == '}') {
        ++p;
    } else {
        for (;;) {
            std::string_view name;
            skip();
            if (!string_at(name)) return std::nullopt;
            skip();
            if (p == end || *p != ':') return std::nullopt;
            ++p;
            skip();
            FlatAnswer::Field value;
            if (p == end) return std::nullopt;
            if (*p == '"') {
                value.is = FlatAnswer::Is::text;
                if (!string_at(value.text)) return std::nullopt;
            } else if (*p >= '0' && *p <= '9') {
                // Only what the full parse reads as an unsigned integer: no
                // leading zero, no fraction or exponent, within 64 bits.
                const char* first = p;
                const auto [last, ec] = std::from_chars(p, end, value.count);
                if (ec != std::errc{} || (*first == '0' && last - first > 1)) return std::nullopt;
                p = last;
                if (p != end && (*p == '.' || *p == 'e' || *p == 'E')) return std::nullopt;
                value.is = FlatAnswer::Is::count;
            } else if (word_at("true") || word_at("false") || word_at("null")) {
                value.is = FlatAnswer::Is::other;
            } else {
                return std::nullopt;
            }
            if (name == "skey") out.skey = value;
            else if (name == "type") out.type = value;
            else if (name == "id") out.id = value;
            else if (name == "status") out.status = value;
            else if (name == "ctype") out.ctype = value;
            else if (name == "body") out.body = value;
            skip();
            if (p == end) return std::nullopt;
            if (*p == '}') {
                ++p;
                break;
            }
            if (*p != ',') return std::nullopt;
            ++p;
        }
    }
    skip();
    if (p != end) return std::nullopt;
    return out;
}

}  // namespace

Reply reply_of(const json& line) {
    Reply reply;
    if (const auto it = line.find("status"); it != line.end() && it->is_number_unsigned())
        reply.status = static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xFFFFu);
    reply.ctype = text_or(line, "ctype", std::move(reply.ctype));
    if (const auto it = line.find("body"); it != line.end() && it->is_string()) {
        if (auto bytes = base64_decode(it->get_ref<const std::string&>()))
            reply.body.assign(bytes->begin(), bytes->end());
    }
    return reply;
}

std::optional<std::pair<std::string, std::string>> split_instance(std::string_view frame) {
    const auto slash = frame.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return std::pair{std::string(frame.substr(0, slash)), std::string(frame.substr(slash + 1))};
}

Incoming read_line(std::string_view text, std::string_view skey) {
    // Answers are most of the traffic and carry the large base64 bodies, so
    // they skip the tree; every other line takes the full parse.
    if (const auto flat = scan_answer(text)) {
        using Is = FlatAnswer::Is;
        const bool ours = flat->skey.is == Is::text && flat->skey.text == skey;
        if (ours && flat->type.is == Is::text && (flat->type.text == "response" || flat->type.text == "started")) {
            Incoming in;
            in.kind = Incoming::Kind::answer;
            if (flat->id.is == Is::count) in.waiter = flat->id.count;
            if (flat->status.is == Is::count) in.reply.status = static_cast<std::uint16_t>(flat->status.count & 0xFFFFu);
            if (flat->ctype.is == Is::text) in.reply.ctype = std::string(flat->ctype.text);
            if (flat->body.is == Is::text) {
                if (auto bytes = base64_decode(flat->body.text)) in.reply.body.assign(bytes->begin(), bytes->end());
            }
            return in;
        }
        if (!ours) return Incoming{};
    }
    return read_line_parsed(text, skey);
}

Incoming read_line_parsed(std::string_view text, std::string_view skey) {
    Incoming in;
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return in;
    const auto key = parsed->find("skey");
    if (key == parsed->end() || !key->is_string() || key->get_ref<const std::string&>() != skey) return in;

    json& line = *parsed;
    const auto type_it = line.find("type");
    const std::string type =
        (type_it != line.end() && type_it->is_string()) ? type_it->get<std::string>() : std::string();
    using K = Incoming::Kind;
    in.kind = K::ignored;
    const auto id_it = line.find("id");
    const json id = id_it == line.end() ? json(nullptr) : *id_it;
    if (type == "kv" || type == "file" || type == "key") {
        in.kind = type == "kv" ? K::kv : type == "file" ? K::file : K::key;
        in.id = id;
        if (in.kind == K::key) in.text = text_or(line, "name", "");
    } else if (type == "push") {
        in.kind = K::push;
        if (const auto it = line.find("data"); it != line.end() && it->is_string()) in.data = it->get<std::string>();
    } else if (type == "log") {
        in.kind = K::log;
        in.text = text_or(line, "line", "");
        if (const auto it = line.find("frame"); it != line.end()) in.frame = *it;
    } else if (type == "error") {
        in.kind = K::error;
        in.waiter = waiter_id(line);
        in.text = text_or(line, "message", "arbiter error");
        if (const auto it = line.find("code"); it != line.end() && it->is_string()) in.code = it->get<std::string>();
    } else if (type == "started" || type == "response") {
        in.kind = K::answer;
        in.waiter = waiter_id(line);
        in.reply = reply_of(line);
    }
    in.line = std::move(line);
    return in;
}

Result<json> Host::kv(const json& line) { return std::unexpected(not_served(line)); }
Result<json> Host::file(const json& line) { return std::unexpected(not_served(line)); }
Result<std::string> Host::key(const json& line, std::string_view) { return std::unexpected(not_served(line)); }
Result<void> Host::push(const json& line, const std::optional<std::string>&) {
    return std::unexpected(not_served(line));
}
void Host::keep_log(std::string_view, std::string_view) {}

void Host::forget_log(std::string_view) {}

Error Host::not_served(const json& line) {
    std::string frame;
    if (const auto it = line.find("frame"); it != line.end() && it->is_string()) frame = it->get<std::string>();
    const auto parts = split_instance(frame);
    if (!parts) return Error{ErrorKind::not_found, frame + " is not an instance"};
    return Error{ErrorKind::not_found, parts->first + " is not being served here"};
}

Console Console::standard() {
    static std::mutex print;
    return Console{
        [](std::string_view line) {
            std::lock_guard lock(print);
            std::cerr << line << '\n' << std::flush;
        },
        [](std::string_view line) {
            std::lock_guard lock(print);
            std::cout << line << '\n' << std::flush;
        },
    };
}

void run_reader(ReaderSetup setup, std::function<long(char*, std::size_t)> read) {
    LineSplitter splitter;
    Host& host = *setup.host;
    for (;;) {
        auto piece = splitter.next(read);
        if (piece.got == LineSplitter::Got::end) break;
        if (piece.got == LineSplitter::Got::too_long) {
            setup.console.error("arbiter: skipped a line longer than 64 MiB");
            if (const auto id = head_waiter(piece.text, setup.skey))
                setup.replies->complete(id, std::unexpected(std::string("the frame's answer is longer than 64 MiB")));
            continue;
        }
        // The channel is UTF-8; anything else means it is broken.
        if (!utf8_valid(piece.text)) break;
        Incoming in = read_line(piece.text, setup.skey);
        using K = Incoming::Kind;
        switch (in.kind) {
            case K::stray:
                setup.console.frame_log("frame log: " + escape_controls(piece.text));
                break;
            case K::ignored:
                break;
            case K::kv:
            case K::file:
            case K::key: {
                Result<json> outcome = json();
                if (in.kind == K::kv) {
                    outcome = host.kv(in.line);
                } else if (in.kind == K::file) {
                    outcome = host.file(in.line);
                } else if (auto value = host.key(in.line, in.text)) {
                    outcome = json(std::move(*value));
                } else {
                    outcome = std::unexpected(std::move(value.error()));
                }
                setup.sender->send(to_compact(answer_of(in.id, setup.skey, std::move(outcome))) + "\n");
                break;
            }
            case K::push:
                if (auto pushed = host.push(in.line, in.data); !pushed)
                    setup.console.error("arbiter: push refused: " + escape_controls(pushed.error().message));
                break;
            case K::log:
                if (in.frame.is_null()) {
                    setup.console.error("arbiter " + escape_controls(in.text));
                } else {
                    setup.console.frame_log("frame log: " + escape_controls(in.text));
                    if (in.frame.is_string() && setup.record_alive())
                        host.keep_log(in.frame.get_ref<const std::string&>(), in.text);
                }
                break;
            case K::error:
                if (setup.replies->complete(in.waiter, std::unexpected(in.text))) break;
                setup.console.error("arbiter: " + escape_controls(in.text));
                if (in.code && setup.record_alive())
                    for (const auto& frame : setup.instances_of(*in.code)) host.keep_log(frame, in.text);
                break;
            case K::answer:
                setup.replies->complete(in.waiter, std::move(in.reply));
                break;
        }
    }
    setup.ended();
    // Closed first: a call that still finds the queue open has its line
    // queued before this, so the failing below reaches it too.
    setup.sender->close();
    setup.replies->fail_all("the arbiter stopped", setup.sender.get());
}

}  // namespace tarnwick::arbiter
