#include "web/making_bodies.hpp"

#include <array>
#include <utility>

#include "util/utf8.hpp"
#include "web/body.hpp"

namespace tarnwick::web {
namespace {

std::unexpected<Response> unreadable(std::string sentence) { return std::unexpected(text(422, std::move(sentence))); }

// A JSON string of UTF-8 text with the writer's minimal escapes.
void quoted(std::string& out, std::string_view text) {
    static constexpr char k_hex[] = "0123456789abcdef";
    static constexpr auto k_plain = [] {
        std::array<bool, 256> plain{};
        for (std::size_t c = 0x20; c < 256; ++c) plain[c] = c != '"' && c != '\\';
        return plain;
    }();
    out.push_back('"');
    std::size_t run = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = bytes[i];
        if (k_plain[c]) [[likely]] continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out.push_back(k_hex[c >> 4]);
                out.push_back(k_hex[c & 0xf]);
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

}  // namespace

std::expected<MakeReq, Response> make_req(const json& body) {
    if (!body.is_object()) return unreadable("the body must be a JSON object");
    MakeReq req;
    auto space = text_or_null(body, "space");
    if (!space) return std::unexpected(std::move(space.error()));
    req.space = std::move(*space);
    auto frame = text_or_null(body, "frame");
    if (!frame) return std::unexpected(std::move(frame.error()));
    req.frame = std::move(*frame);
    auto name = optional_text(body, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    req.name = name->value_or("");
    if (const auto files = body.find("files"); files != body.end()) {
        if (!files->is_object()) return unreadable("the field `files` must be a map of paths to texts");
        for (const auto& [path, content] : files->items()) {
            if (!content.is_string()) return unreadable("the field `files` must be a map of paths to texts");
            req.files.emplace(path, content.get<std::string>());
        }
    }
    return req;
}

std::expected<remix::WriteSet, Response> files_req(const json& body) {
    if (!body.is_object()) return unreadable("the body must be a JSON object");
    const auto files = body.find("files");
    if (files == body.end()) return unreadable("the body lacks the field `files`");
    if (!files->is_object()) return unreadable("the field `files` must be a map of paths to texts or null");
    remix::WriteSet set;
    for (const auto& [path, content] : files->items()) {
        if (content.is_null()) {
            set.emplace(path, std::nullopt);
        } else if (content.is_string()) {
            set.emplace(path, content.get<std::string>());
        } else {
            return unreadable("the field `files` must be a map of paths to texts or null");
        }
    }
    return set;
}

std::expected<std::optional<manifest::Access>, Response> consent_query(std::string_view query) {
    static constexpr std::string_view k_names[] = {"consent"};
    auto values = query_once(query, k_names);
    if (!values) return std::unexpected(std::move(values.error()));
    const auto given = values->find("consent");
    if (given == values->end()) return std::nullopt;
    auto access = manifest::Access::from_json(given->second);
    if (!access) return std::unexpected(text(400, "consent: " + access.error().message));
    return std::move(*access);
}

std::string files_json(const std::map<std::string, std::string>& files) {
    std::size_t size = 16;
    for (const auto& [path, content] : files) {
        // A name that is not UTF-8 (a file name on disk may be anything)
        // goes through the general writer, which escapes what it cannot
        // write raw. Texts are UTF-8: the source reader leaves out others.
        if (!utf8_valid(path)) {
            json whole = json::object();
            whole["files"] = json(files);
            return to_compact(whole);
        }
        size += path.size() + content.size() + 8;
    }
    std::string out;
    out.reserve(size + size / 16);
    out += "{\"files\":{";
    bool first = true;
    for (const auto& [path, content] : files) {
        if (!first) out.push_back(',');
        first = false;
        quoted(out, path);
        out.push_back(':');
        quoted(out, content);
    }
    out += "}}";
    return out;
}

}  // namespace tarnwick::web
