/*
 * Answers the diagnostics routes. The trace is read and answered in place, without the daemon; the
 * others go through on_daemon or with_body. The two parsers, since_q and feedback_req, return
 * either a value or a ready error response, so a handler can pass a failure straight on.
 */
#include "web/owner_diag.hpp"

#include <array>
#include <utility>

#include "daemon/feedback.hpp"
#include "daemon/usage.hpp"
#include "diag/trace.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"

namespace tarnwick::web {
namespace {

constexpr std::string_view k_ndjson = "application/x-ndjson";

// The body is one JSON value per line rather than one document, so the content type is set to the
// line-based one after text has built the answer.
Response trace_view() {
    Response answer = text(200, trace::jsonl());
    set_header(answer.headers, "content-type", std::string(k_ndjson));
    return answer;
}

// Runs as the daemon half of with_body, after feedback_req has accepted the body; success answers
// an object with the number alone.
Response send(daemon::Daemon& d, const feedback::Feedback& given) {
    auto number = daemon::owner_feedback(d, given);
    if (!number) return owner_err(std::move(number.error()));
    json out = json::object();
    out["number"] = *number;
    return json_200(out);
}

}  // namespace

std::expected<std::uint64_t, Response> since_q(std::string_view query) {
    static constexpr std::array<std::string_view, 1> k_names{"since"};
    auto values = query_once(query, k_names);
    if (!values) return std::unexpected(std::move(values.error()));
    const auto given = values->find("since");
    // An absent since is a success holding 0, not an error.
    if (given == values->end()) return 0;
    const auto number = whole_number(given->second);
    if (!number) return std::unexpected(text(400, "the query's `since` must be a whole number of seconds"));
    return *number;
}

// The checks run in a fixed order and the first bad field is answered alone; the caller gets a
// complete Feedback or none.
std::expected<feedback::Feedback, Response> feedback_req(const json& body) {
    feedback::Feedback f;
    auto kind = text_field(body, "kind");
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto said = text_field(body, "text");
    if (!said) return std::unexpected(std::move(said.error()));
    f.kind = std::move(*kind);
    f.text = std::move(*said);
    // Each pair couples a body key with the field it fills, so the four texts share one check. The
    // pointers stay valid because f outlives the loop.
    for (auto [name, into] : {std::pair{"name", &f.name}, std::pair{"email", &f.email}, std::pair{"page", &f.page},
                              std::pair{"browser", &f.browser}}) {
        auto given = optional_text(body, name);
        if (!given) return std::unexpected(std::move(given.error()));
        // An absent key leaves the field as it was constructed.
        if (*given) *into = std::move(**given);
    }
    auto images = texts_field(body, "images");
    if (!images) return std::unexpected(std::move(images.error()));
    if (*images) f.images = std::move(**images);
    auto report = optional_bool(body, "report");
    if (!report) return std::unexpected(std::move(report.error()));
    f.report = report->value_or(false);
    return f;
}

HandlerTable owner_diag_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_trace",
         [](const Site&) -> Handler {
             return [](Request&&, Params&&, Respond respond) { respond(trace_view()); };
         }},
        {"owner_usage",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 auto since = since_q(r.query());
                 if (!since) return respond(std::move(since.error()));
                 on_daemon(*s, std::move(respond),
                           [since = *since](daemon::Daemon& d) { return json_200(daemon::usage(d, since)); });
             };
         }},
        {"owner_stats",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) {
                 on_daemon(*s, std::move(respond), [](daemon::Daemon& d) { return json_200(daemon::stats(d)); });
             };
         }},
        {"owner_feedback_report",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) {
                 on_daemon(*s, std::move(respond),
                           [](daemon::Daemon& d) { return json_200(daemon::feedback_report(d)); });
             };
         }},
        {"owner_feedback", [](const Site& site) -> Handler { return with_body(site, feedback_req, send); }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
