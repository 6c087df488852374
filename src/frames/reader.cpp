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

Result<json> Host::kv(const json&) { return seam("a worker's key-value rows are not served yet"); }
Result<json> Host::file(const json&) { return seam("a worker's files are not served yet"); }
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
                setup.console.frame_log("frame log: " + piece.text);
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
                    setup.console.error("arbiter: push refused: " + pushed.error().message);
                break;
            case K::log:
                if (in.frame.is_null()) {
                    setup.console.error("arbiter " + in.text);
                } else {
                    setup.console.frame_log("frame log: " + in.text);
                    if (in.frame.is_string() && setup.record_alive())
                        host.keep_log(in.frame.get_ref<const std::string&>(), in.text);
                }
                break;
            case K::error:
                if (setup.replies->complete(in.waiter, std::unexpected(in.text))) break;
                setup.console.error("arbiter: " + in.text);
                if (in.code && setup.record_alive())
                    for (const auto& frame : setup.instances_of(*in.code)) host.keep_log(frame, in.text);
                break;
            case K::answer:
                setup.replies->complete(in.waiter, std::move(in.reply));
                break;
        }
    }
    setup.replies->fail_all("the arbiter stopped");
    setup.sender->close();
}

}  // namespace tarnwick::arbiter
