#include "mcp/agent.hpp"

#include "agents/clients.hpp"
#include "app/control.hpp"
#include "daemon/instance_file.hpp"
#include "util/utf8.hpp"

namespace tarnwick::mcp {
namespace {

json copied(const json& from, std::initializer_list<std::string_view> keys) {
    json out = json::object();
    for (std::string_view key : keys) out[std::string(key)] = member(from, key);
    return out;
}

bool is_timeout(const Error& error) {
    return error.kind == ErrorKind::unavailable && error.message.starts_with("the daemon did not answer");
}

}  // namespace

const json& member(const json& value, std::string_view key) {
    static const json none;
    if (!value.is_object()) return none;
    const auto it = value.find(key);
    return it == value.end() ? none : *it;
}

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::string unanswered(const hail::HttpFailure& failure) {
    return failure.timed_out ? std::string(k_no_time) : failure.error.message;
}

std::vector<std::string> sessions_named(const json& space, std::string_view name) {
    const json& sessions = member(space, "sessions");
    if (!sessions.is_array()) return {};
    for (const json& session : sessions)
        if (const json& id = member(session, "id"); id.is_string() && id.get<std::string>() == name)
            return {std::string(name)};
    std::vector<std::string> out;
    for (const json& session : sessions)
        if (const json& frame = member(session, "frame"); frame.is_string() && frame.get<std::string>() == name)
            out.push_back(text_of(member(session, "id")));
    return out;
}

std::optional<std::string> text_arg(const json& arguments, std::string_view key) {
    const json& value = member(arguments, key);
    if (!value.is_string()) return std::nullopt;
    const std::string_view trimmed = trim_unicode_space(value.get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string pretty(const json& value) {
    try {
        return value.dump(2, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception&) {
        return {};
    }
}

std::string segment(std::string_view text) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += k_hex[byte >> 4];
            out += k_hex[byte & 15];
        }
    }
    // "." and ".." are segments that mean something of their own.
    if (out == "." || out == "..") {
        std::string dots;
        for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
        return dots;
    }
    return out;
}

Agent::Agent(std::string profile, std::filesystem::path folder, std::string name, std::optional<std::string> token,
             std::chrono::milliseconds time_out)
    : profile_(std::move(profile)),
      folder_(std::move(folder)),
      name_(std::move(name)),
      token_(std::move(token)),
      time_out_(time_out),
      client_(std::chrono::duration_cast<std::chrono::seconds>(k_request_time_out)) {}

Agent Agent::connect(std::string profile, std::filesystem::path folder, std::string name,
                     std::optional<std::string> token, std::chrono::milliseconds time_out) {
    return Agent(std::move(profile), std::move(folder), std::move(name), std::move(token), time_out);
}

std::string Agent::not_running() const {
    return "Tarnwick is not running for profile " + profile_ + " — start it (the tray, or `tarnwick`) and try again";
}

std::expected<std::uint16_t, std::string> Agent::port() const {
    const auto port = daemon::read_instance(folder_);
    if (!port) return std::unexpected(not_running());
    return *port;
}

std::expected<void, std::string> Agent::buy() {
    const std::uint16_t at = TRY(port());
    const auto code = control::request_agent_code(folder_, name_);
    if (!code) {
        if (is_timeout(code.error())) return std::unexpected(std::string(k_no_time));
        // A daemon that stopped leaves its instance.json behind.
        if (!control::is_live(folder_)) return std::unexpected(not_running());
        return std::unexpected("not allowed: " + code.error().message);
    }
    if (!*code)
        return std::unexpected("Tarnwick is online, but " + agents::label_of(name_) +
                               " has not been authorized yet. Open Tarnwick ▸ Settings ▸ MCP Leases and click Allow "
                               "(the menu bar offers it too) to let it use the Tarnwick MCP, then try again.");
    hail::HttpCall call;
    call.method = "POST";
    call.url = "http://127.0.0.1:" + std::to_string(at) + "/owner/api/session";
    call.headers = {{"content-type", "application/json"}};
    call.body = to_compact(json{{"code", **code}});
    call.time_out = time_out_;
    call.path_as_is = true;
    const auto answer = client_.call(call);
    if (!answer) return std::unexpected(unanswered(answer.error()));
    const auto parsed = parse_json(answer->body);
    if (!parsed) return std::unexpected(parsed.error().message);
    const json& token = member(*parsed, "token");
    if (!token.is_string()) return std::unexpected(std::string("the daemon minted no session"));
    token_ = token.get<std::string>();
    return {};
}

Outcome Agent::api(std::string_view method, std::string_view path, const std::optional<json>& body) {
    if (!token_) TRY(buy());
    bool bought_again = false;
    for (;;) {
        const std::uint16_t at = TRY(port());
        hail::HttpCall call;
        call.method = method == "GET" || method == "PUT" || method == "DELETE" ? std::string(method) : "POST";
        call.url = "http://127.0.0.1:" + std::to_string(at) + "/owner/api/" + std::string(path);
        call.headers = {{"authorization", "Bearer " + *token_}};
        call.time_out = time_out_;
        call.path_as_is = true;
        if (call.method == "PUT" && body && body->is_string()) {
            call.body = body->get<std::string>();
            call.headers.emplace_back("content-type", "application/octet-stream");
        } else if (call.method == "PUT" || call.method == "POST") {
            call.body = to_compact(body ? *body : json::object());
            call.headers.emplace_back("content-type", "application/json");
        }
        const auto answer = client_.call(call);
        if (!answer) {
            if (answer.error().not_connected && !control::is_live(folder_)) return std::unexpected(not_running());
            return std::unexpected(unanswered(answer.error()));
        }
        if (answer->status == 401 && !bought_again) {
            bought_again = true;
            token_.reset();
            TRY(buy());
            continue;
        }
        if (answer->status < 400) {
            auto parsed = parse_json(answer->body);
            if (parsed) return std::move(*parsed);
            return json(answer->body);
        }
        return std::unexpected(std::to_string(answer->status) + ": " + answer->body);
    }
}

Outcome Agent::space_arg(const json& arguments) {
    const json& value = member(arguments, "space");
    if (!value.is_string() || trim_unicode_space(value.get_ref<const std::string&>()).empty())
        return std::unexpected(std::string("space is required"));
    return space(value.get_ref<const std::string&>());
}

Outcome Agent::addr(const json& arguments) {
    const json found = TRY(space_arg(arguments));
    return json(text_of(member(found, "address")));
}

Outcome Agent::space(std::string_view argument) {
    const json list = TRY(api("GET", "spaces"));
    const std::string wanted = unicode_lower(trim_unicode_space(argument));
    if (list.is_array()) {
        for (const json& item : list) {
            const std::string address = unicode_lower(text_of(member(item, "address")));
            if (address == wanted) return item;
            if (wanted.size() >= 8 && address.starts_with(wanted)) return item;
            if (const json& name = member(item, "name"); name.is_string() && unicode_lower(name.get<std::string>()) == wanted)
                return item;
        }
    }
    bool whole_address = wanted.size() >= 40;
    for (const char c : wanted)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) whole_address = false;
    if (whole_address) {
        const auto found = api("GET", "spaces/" + segment(wanted));
        if (found && member(*found, "address").is_string()) return *found;
    }
    return std::unexpected("no space called " + std::string(argument) + " here — list_spaces says what there is");
}

Outcome Agent::work_space(const json& arguments) {
    json found = TRY(space_arg(arguments));
    if (member(found, "home") == json(true))
        return std::unexpected(std::string(
            "403: home is the person's own and nothing put there is shown to them: ask which space to use "
            "(list_spaces), or offer make_space"));
    return found;
}

Outcome Agent::page_space(const json& arguments) {
    if (!member(arguments, "space").is_null()) return work_space(arguments);
    const json me = TRY(api("GET", "me"));
    const json& work = member(me, "ai_work");
    const json& chosen = member(work, "space");
    if (member(work, "on") == json(true) && chosen.is_string() && !chosen.get<std::string>().empty())
        return space(chosen.get<std::string>());
    return std::unexpected(std::string(
        "403: the person chose no space for AI work: ask which space to show this page in (list_spaces), or offer "
        "make_space, and pass it as space"));
}

Outcome Agent::logs(std::string_view address, std::string_view session) {
    json answer = TRY(api("GET", "spaces/" + segment(address) + "/sessions/" + segment(session) + "/logs"));
    const json& lines = member(answer, "lines");
    json kept = json::array();
    if (lines.is_array()) {
        const std::size_t from = lines.size() > 20 ? lines.size() - 20 : 0;
        for (std::size_t i = from; i < lines.size(); ++i) kept.push_back(lines[i]);
    }
    if (answer.is_object()) answer["lines"] = std::move(kept);
    else answer = json{{"lines", std::move(kept)}};
    return answer;
}

Outcome Agent::brief(const json& space, bool with_logs) {
    const std::string address = text_of(member(space, "address"));
    json sessions = json::array();
    if (const json& listed = member(space, "sessions"); listed.is_array()) {
        for (const json& session : listed) {
            const std::string id = text_of(member(session, "id"));
            const json log = TRY(logs(address, id));
            bool running = member(session, "running") == json(true);
            if (member(session, "type") == json("Tandem")) running = running && member(log, "running") == json(true);
            json entry = copied(session, {"frame", "name"});
            entry["id"] = id;
            entry["running"] = running;
            if (with_logs) entry["logs"] = member(log, "lines");
            sessions.push_back(std::move(entry));
        }
    }
    json out = copied(space, {"address", "name", "tier", "online", "open", "home", "role"});
    json entries = json::array();
    if (const json& listed = member(space, "entries"); listed.is_array())
        for (const json& entry : listed) entries.push_back(copied(entry, {"name", "kind", "path", "dir"}));
    out["entries"] = std::move(entries);
    out["sessions"] = std::move(sessions);
    return out;
}

Outcome Agent::links(const json& space) {
    const json me = TRY(api("GET", "me"));
    const std::string stage = text_of(member(me, "stage"));
    const std::uint16_t at = TRY(port());
    const std::string fragment = text_of(member(space, "link_fragment"));
    json out = copied(space, {"open", "online", "tier"});
    out["local"] = "http://127.0.0.1:" + std::to_string(at) + "/v/" + fragment;
    out["share"] = stage.empty() ? json() : json(stage + "/" + fragment);
    return out;
}

Outcome Agent::status(const json& space) {
    json out = TRY(brief(space, true));
    json linked = TRY(links(space));
    out["links"] = std::move(linked);
    out["folder"] = member(space, "dir");
    return out;
}

Outcome Agent::ask_access(std::string_view address, std::string_view tier) {
    const json answer = TRY(api("POST", "spaces/" + segment(address) + "/access/ask", json{{"tier", tier}}));
    const json& pending = member(answer, "pending");
    return json(pending.is_boolean() && pending.get<bool>());
}

std::expected<std::optional<json>, std::string> Agent::seated(std::string_view frame) {
    const json list = TRY(api("GET", "spaces"));
    if (list.is_array())
        for (const json& item : list)
            if (!sessions_named(item, frame).empty()) return std::optional<json>(item);
    return std::optional<json>();
}

std::expected<std::string, std::string> Agent::frame_link(const json& space, std::string_view frame) {
    const auto ids = sessions_named(space, frame);
    if (ids.empty()) return std::unexpected(std::string("the frame was not added"));
    const json linked = TRY(links(space));
    return text_of(member(linked, "local")) + "/frames/" + ids.back();
}

std::expected<Look, std::string> Agent::look(std::string_view frame, std::uint64_t minutes) {
    const json answer = TRY(api("POST", "frames/preview", json{{"id", frame}, {"minutes", minutes}}));
    const std::uint16_t at = TRY(port());
    Look out;
    out.space = text_of(member(answer, "space"));
    out.session = text_of(member(answer, "session"));
    out.link = "http://127.0.0.1:" + std::to_string(at) + "/v/" + text_of(member(answer, "link"));
    const json& given = member(answer, "minutes");
    out.minutes = given.is_number_unsigned() ? given.get<std::uint64_t>() : minutes;
    return out;
}

}  // namespace tarnwick::mcp
