/*
 * Answers requests for the program's built-in web files: a handler looks a name up in one of the
 * assets tables and turns the entry into a response that points at the embedded bytes instead of
 * copying them. The factories in k_client_ways make the handlers, and a miss is answered through
 * not_shipped for fixed files and owner pages and with 404 for the other tables. Two routes do
 * more than look up. The pill script is served from a text stamped at its first use, and a
 * stylesheet may come from disk, so its answer is sent later from site.blocking.
 */
#include "web/client_files.hpp"

#include <mutex>
#include <string>

#include "daemon/daemon.hpp"
#include "tarnwick/version.hpp"
#include "util/files.hpp"
#include "util/utf8.hpp"

namespace tarnwick::web {
namespace {

constexpr std::string_view k_pill_path = "/v/pill.js";

// Returns a pointer into the table, or null on a miss, so that each caller can choose its own
// refusal.
const assets::File* file_named(std::span<const assets::File> table, std::string_view name) {
    for (const auto& file : table)
        if (file.name == name) return &file;
    return nullptr;
}

Response kept_answer(std::string_view type, std::string_view cache, std::string_view bytes) {
    Response answer;
    answer.headers.emplace_back("content-type", std::string(type));
    if (!cache.empty()) answer.headers.emplace_back("cache-control", std::string(cache));
    // A view, not a copy: the bytes must outlive the response. Embedded files do, and so does the
    // static text behind pill_js.
    answer.kept = bytes;
    return answer;
}

// A fixed route's file; one this build does not ship answers 501.
Response fixed_file(const Request& request) {
    const std::string_view path = request.path();
    const assets::File* file = file_named(assets::fixed(), path);
    if (file == nullptr) return not_shipped(request.method, path);
    // The embedded pill still holds its placeholder, so the stamped text takes its place; type and
    // cache-control still come from the table entry.
    if (path == k_pill_path) return kept_answer(file->type, file->cache, pill_js());
    return file_answer(*file);
}

// An owner page, by its route's own path.
Handler owner_page(std::string_view path) {
    // The captured view must stay valid as long as the handler; the callers in k_client_ways pass
    // string literals.
    return [path](Request&& r, Params&&, Respond respond) {
        const assets::File* page = file_named(assets::pages(), path);
        respond(page != nullptr ? file_answer(*page) : not_shipped(r.method, r.path()));
    };
}

constexpr NamedHandler k_client_ways[] = {
    {"client_file",
     [](const Site&) -> Handler {
         // The lookup goes by the request's own path, so this one handler can stand behind several
         // fixed routes.
         return [](Request&& r, Params&&, Respond respond) { respond(fixed_file(r)); };
     }},
    {"h_asset",
     [](const Site&) -> Handler {
         return [](Request&&, Params&& p, Respond respond) {
             respond(named_file(assets::hosting(), param(p, "path").value_or("")));
         };
     }},
    {"room_asset",
     [](const Site&) -> Handler {
         return [](Request&&, Params&& p, Respond respond) {
             respond(named_file(assets::room(), param(p, "path").value_or("")));
         };
     }},
    {"prefs",
     [](const Site& site) -> Handler {
         // The handler keeps a plain pointer, so the Site must outlive it.
         return [s = &site](Request&&, Params&& p, Respond respond) {
             prefs(*s, param(p, "name").value_or(""), std::move(respond));
         };
     }},
    {"font",
     [](const Site&) -> Handler {
         return [](Request&&, Params&& p, Respond respond) { respond(font(param(p, "name").value_or(""))); };
     }},
    {"room_page", [](const Site&) -> Handler { return owner_page("/owner/"); }},
    {"enter_page", [](const Site&) -> Handler { return owner_page("/owner/enter"); }},
    {"recovery_page", [](const Site&) -> Handler { return owner_page("/owner/recovery"); }},
};

}  // namespace

Response file_answer(const assets::File& file) { return kept_answer(file.type, file.cache, file.bytes); }

Response named_file(std::span<const assets::File> table, std::string_view name) {
    const assets::File* file = file_named(table, name);
    return file != nullptr ? file_answer(*file) : empty(404);
}

std::string_view pill_js() {
    static std::once_flag once;
    static std::string stamped;
    std::call_once(once, [] {
        const assets::File* pill = file_named(assets::fixed(), k_pill_path);
        if (pill == nullptr) return;
        // The quotes belong to the placeholder, and the replacement brings its own, so a whole
        // script string is swapped for another.
        constexpr std::string_view placeholder = "'__BUILD__'";
        const std::string words = "'v" + std::string(k_version) + " on this computer'";
        const std::string_view from = pill->bytes;
        stamped.reserve(from.size() + words.size());
        std::size_t at = 0;
        // Copies the text before each placeholder, then the words, and goes on after it. For
        // "a'__BUILD__'b" the match is at 1 and is 11 long, so "a" and the words are appended and
        // `at` becomes 12.
        for (auto found = from.find(placeholder); found != std::string_view::npos;
             at = found + placeholder.size(), found = from.find(placeholder, at)) {
            stamped.append(from.substr(at, found - at));
            stamped.append(words);
        }
        // The tail after the last match, or the whole script when there was none.
        stamped.append(from.substr(at));
    });
    return stamped;
}

void prefs(const Site& site, std::string_view name, Respond respond) {
    const assets::File* built_in = file_named(assets::prefs(), name);
    if (built_in == nullptr) return respond(empty(404));
    // The name is one of the table's, so the joined path stays in the folder.
    auto path = site.daemon().dir() / "prefs" / std::string(name);
    // The task may run after this function has returned, so it owns the path and the responder;
    // `built_in` points into the assets table.
    site.blocking([built_in, path = std::move(path), respond = std::move(respond)] {
        auto own = read_file(path);
        // A file that cannot be read, or is not UTF-8, falls back to the built-in stylesheet
        // instead of an error.
        if (!own || !utf8_valid(*own)) return respond(file_answer(*built_in));
        Response answer;
        answer.headers.emplace_back("content-type", std::string(built_in->type));
        answer.headers.emplace_back("cache-control", std::string(built_in->cache));
        // Text read from disk has no lasting storage, so it moves into `body` and the response
        // owns it, unlike the `kept` views elsewhere.
        answer.body = std::move(*own);
        respond(std::move(answer));
    });
}

Response font(std::string_view name) {
    const assets::File* file = file_named(assets::fonts(), name);
    if (file == nullptr) return empty(404);
    Response answer = file_answer(*file);
    // Browsers fetch web fonts under cross-origin rules, so a page of another origin could not use
    // the font without this header.
    answer.headers.emplace_back("access-control-allow-origin", "*");
    return answer;
}

HandlerTable client_file_handlers() { return k_client_ways; }

}  // namespace tarnwick::web
