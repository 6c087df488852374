/*
 * Serves a space's tables: their list, one table's rows in two formats, and the writing of one
 * row. Routes that name a table decode the name first and refuse a bad escape before any daemon
 * work; the space's address is passed on as it came. Both reading routes share `rows_answer` and
 * differ only in the form they ask for and the content type they send. The writing route also
 * turns the caller's principal into a writer label, which goes to the daemon with the row.
 */
#include "web/owner_tables.hpp"

#include <optional>
#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/rows/rows.hpp"
#include "door/line.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"
#include "web/path_rules.hpp"

namespace tarnwick::web {
namespace {

// The table's name as the path gave it, percent-decoded; the framework's
// 400 for an escape that names no character.
std::optional<std::string> table_named(std::string_view raw) { return door::percent_decode(raw); }

// The writer label of an agent's request; none for anyone else.
std::optional<std::string> writer_label(const daemon::Principal& principal) {
    // Absence is kept as no value and not as an empty label, so the daemon can tell the two apart.
    // An agent named `mira` gives `agent:mira`.
    if (!principal.agent) return std::nullopt;
    return "agent:" + *principal.agent;
}

// A request that carries no principal is treated as a default one, so the handler below always has
// a value to pass.
daemon::Principal table_caller(const Request& request) { return request.principal.value_or(daemon::Principal{}); }

}  // namespace

void owner_tables(const Site& site, std::string address, Respond respond) {
    on_daemon(site, std::move(respond), [address = std::move(address)](daemon::Daemon& d) {
        // The list comes back without a failure case, so there is no error branch here.
        return json_200(json(daemon::tables_of(d, address)));
    });
}

namespace {

// The rows' text with its content type; the owner error answer for a
// refusal.
Response rows_answer(Result<std::string> rows, std::string_view content_type) {
    // The rows are already text in the wanted format and become the body as they are; they are not
    // parsed or built again.
    if (!rows) return owner_err(std::move(rows.error()));
    Response answer{200, {}, std::move(*rows)};
    set_header(answer.headers, "content-type", std::string(content_type));
    return answer;
}

}  // namespace

void owner_table_get(const Site& site, std::string address, std::string table, Respond respond) {
    auto name = table_named(table);
    if (!name) return respond(text(400, std::string(k_bad_escape)));
    on_daemon(site, std::move(respond), [address = std::move(address), name = std::move(*name)](daemon::Daemon& d) {
        return rows_answer(daemon::table_rows_text(d, address, name, daemon::RowsForm::json), k_json);
    });
}

// Takes the same path as the JSON route, with the CSV form asked for instead.
void owner_table_csv(const Site& site, std::string address, std::string table, Respond respond) {
    auto name = table_named(table);
    if (!name) return respond(text(400, std::string(k_bad_escape)));
    on_daemon(site, std::move(respond), [address = std::move(address), name = std::move(*name)](daemon::Daemon& d) {
        return rows_answer(daemon::table_rows_text(d, address, name, daemon::RowsForm::csv), "text/csv; charset=utf-8");
    });
}

// The checks run in order: table name, JSON body, then the row's shape. The first that fails
// answers, and nothing has been written by then.
void owner_table_put(const Site& site, daemon::Principal principal, std::string address, std::string table,
                     Request&& request, Respond respond) {
    auto name = table_named(table);
    if (!name) return respond(text(400, std::string(k_bad_escape)));
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto req = table_row_req(*body);
    if (!req) return respond(std::move(req.error()));
    // `cells` stays without a value when the body has none, which keeps that case distinct from
    // cells that are present but empty. Otherwise they travel as compact JSON text.
    std::optional<std::string> cells;
    if (req->cells) cells = to_compact(*req->cells);
    on_daemon(site, std::move(respond),
              [address = std::move(address), name = std::move(*name), id = std::move(req->id), cells = std::move(cells),
               label = writer_label(principal)](daemon::Daemon& d) {
                  auto written = daemon::write_table_row(d, address, name, id, cells, label);
                  // A written row is answered with an empty body; the row is not read back.
                  return written ? Response{204, {}, {}} : owner_err(std::move(written.error()));
              });
}

HandlerTable owner_tables_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_tables",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_tables(*s, std::string(param(p, "address").value_or("")), std::move(respond));
             };
         }},
        {"owner_table_get",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_table_get(*s, std::string(param(p, "address").value_or("")),
                                 std::string(param(p, "table").value_or("")), std::move(respond));
             };
         }},
        {"owner_table_csv",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_table_csv(*s, std::string(param(p, "address").value_or("")),
                                 std::string(param(p, "table").value_or("")), std::move(respond));
             };
         }},
        {"owner_table_put",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 // `std::move(r)` only binds a reference in this call, so `table_caller(r)` still
                 // reads the whole request, whichever argument is evaluated first. The body is
                 // read later, inside `owner_table_put`.
                 owner_table_put(*s, table_caller(r), std::string(param(p, "address").value_or("")),
                                 std::string(param(p, "table").value_or("")), std::move(r), std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
