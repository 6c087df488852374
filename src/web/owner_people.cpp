/*
 * Answers the owner's requests about contacts, followers, knocks and blocked people by turning
 * them into daemon calls. A handler reads its path word, query or body first and answers a
 * malformed one on the spot; what passes is moved into a closure for `on_daemon`, and the Response
 * the closure returns is the answer. Failures go through `owner_err`, but a knock sorts out an
 * unreachable home first, and a missing card or an unfollowed person has a 404 of its own. The
 * table at the end ties the route names to these functions.
 */
#include "web/owner_people.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/people/people.hpp"
#include "door/line.hpp"
#include "web/body.hpp"
#include "web/owner_answers.hpp"
#include "web/owner_err.hpp"
#include "web/path_rules.hpp"

namespace tarnwick::web {
namespace {

// 24 * 60 * 60. The "today" count below is a sliding window of this length, not a calendar day.
constexpr std::uint64_t k_day_secs = 86'400;

// The path word as the person's client sent it: decoded, never trimmed.
std::optional<std::string> word_of(const std::string& raw, const Respond& respond) {
    // None means the 400 has already been sent through `respond`, so the caller must return
    // without answering again. `respond` comes by reference, which leaves the caller free to move
    // it into the daemon closure once the word is good.
    auto word = door::percent_decode(raw);
    if (!word) respond(text(400, std::string(k_bad_escape)));
    return word;
}

// For the calls that have nothing to show afterwards: success is an empty 204, and a failure keeps
// the daemon's own error.
Response done_204(const Result<void>& done) { return done ? empty(204) : owner_err(done.error()); }

// A home that no door of answered is a gateway's time-out; whatever the
// home itself answered is a refusal in its own words.
Response knock_err(Error error) {
    // Both the kind and the opening words must match. The prefix is therefore tied to the sentence
    // written where the error is made: reword it there alone and the 504 is lost, since the error
    // then falls through to `owner_err`.
    if (error.kind == ErrorKind::unavailable && error.message.starts_with("could not reach their Tarnwick ("))
        return text(504, error.message);
    return owner_err(std::move(error));
}

// Cuts one page out of the whole follower list. `people` covers the page only, while `today` and
// `total` are counted over the full list and so stay the same from page to page.
ordered_json followers_page(daemon::Daemon& d, const PageQ& page) {
    const std::vector<people::Follower> followers = daemon::followers_of(d);
    const std::uint64_t now = daemon::secs_now(d);
    // The seconds are unsigned, so a clock reading under one day would wrap to a huge number. With
    // now = 100000 the cut is 13600; with now = 50000 it is 0 and everyone counts as today's.
    const std::uint64_t cut = now > k_day_secs ? now - k_day_secs : 0;
    // Fetched once before the loop, so marking who is followed back costs one lookup per row.
    const auto followed = daemon::followed(d);
    ordered_json people = ordered_json::array();
    // An offset past the end is pulled back to the size, which gives an empty page and not an
    // error.
    const std::size_t from = std::min<std::uint64_t>(page.offset, followers.size());
    // The limit is held against what remains after `from`, so the sum cannot overflow or pass the
    // end. With 25 followers, offset 20 and limit 10 give rows 20 to 24; offset 40 gives from = to
    // = 25 and no rows.
    const std::size_t to = from + std::min<std::uint64_t>(page.limit, followers.size() - from);
    for (std::size_t i = from; i < to; ++i) {
        const people::Follower& f = followers[i];
        // An ordered object writes its keys as they are inserted, so the order of these lines is
        // the order in the answer.
        ordered_json one = ordered_json::object();
        one["did"] = f.did;
        one["first"] = f.first;
        one["following"] = followed.contains(f.did);
        one["last"] = f.last;
        people.push_back(std::move(one));
    }
    ordered_json out = ordered_json::object();
    out["people"] = std::move(people);
    // Runs over `followers`, not the page, and includes someone whose first time is exactly the
    // cut.
    out["today"] = std::ranges::count_if(followers, [cut](const people::Follower& f) { return f.first >= cut; });
    out["total"] = followers.size();
    return out;
}

}  // namespace

// ---- the book and cards ----

void owner_book(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) { return json_200(daemon::book_json(daemon::book(d))); });
}

void owner_book_set(const Site& site, Request&& request, Respond respond) {
    // Two steps, each with its own ready answer in the error: first that the body is JSON, then
    // that it has the shape of a book entry. The daemon is not asked until both have passed.
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto req = book_req(*body);
    if (!req) return respond(std::move(req.error()));
    // The closure owns the parsed request, because nothing of the caller's arguments may be relied
    // on by the time it runs.
    on_daemon(site, std::move(respond), [req = std::move(*req)](daemon::Daemon& d) {
        // On success the answer is the book that `name_person` hands back, so no second read is
        // needed.
        auto book = daemon::name_person(d, req.did, req.name);
        return book ? json_200(daemon::book_json(*book)) : owner_err(std::move(book.error()));
    });
}

void owner_person_card(const Site& site, std::string raw_did, Respond respond) {
    auto did = word_of(raw_did, respond);
    if (!did) return;
    on_daemon(site, std::move(respond), [did = std::move(*did)](daemon::Daemon& d) {
        // Having no card is an ordinary outcome, not a daemon error, hence the plain 404 in place
        // of `owner_err`.
        const auto card = daemon::card_of(d, did);
        return card ? json_200(daemon::card_json(*card)) : text(404, "no card here");
    });
}

// ---- following and followers ----

void owner_following(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) { return json_200(daemon::following(d)); });
}

void owner_follow(const Site& site, bool follow, std::string raw_did, Respond respond) {
    auto did = word_of(raw_did, respond);
    if (!did) return;
    on_daemon(site, std::move(respond), [follow, did = std::move(*did)](daemon::Daemon& d) {
        // One call serves both directions, and the list it returns is sent as the answer.
        auto list = daemon::set_following(d, did, follow);
        return list ? json_200(*list) : owner_err(std::move(list.error()));
    });
}

void owner_read_followed(const Site& site, std::string raw_did, Respond respond) {
    auto did = word_of(raw_did, respond);
    if (!did) return;
    on_daemon(site, std::move(respond), [did = std::move(*did)](daemon::Daemon& d) {
        // Asked before the read, so a read is never started for someone who is not followed.
        if (!daemon::is_followed(d, did)) return text(404, "you do not follow them");
        auto read = daemon::read_followed(d, did);
        return read ? json_200(*read) : owner_err(std::move(read.error()));
    });
}

void owner_followers(const Site& site, const Request& request, Respond respond) {
    // The query is read here and only the small page value is copied into the closure, which keeps
    // no reference to the request.
    auto page = page_q(request.query());
    if (!page) return respond(std::move(page.error()));
    on_daemon(site, std::move(respond), [page = *page](daemon::Daemon& d) { return json_200(followers_page(d, page)); });
}

// ---- knocks ----

void owner_knocks(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) { return json_200(daemon::knocks(d)); });
}

void owner_knock(const Site& site, Request&& request, Respond respond) {
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto req = knock_req(*body);
    if (!req) return respond(std::move(req.error()));
    on_daemon(site, std::move(respond), [req = std::move(*req)](daemon::Daemon& d) {
        auto sent = daemon::knock_at(d, req.to, req.text);
        // Success has nothing to report, so it is an empty object. The failure goes through
        // `knock_err`, the one place here where an error may turn into a 504.
        return sent ? json_200(json::object()) : knock_err(std::move(sent.error()));
    });
}

void owner_dismiss_knock(const Site& site, std::string raw_did, Respond respond) {
    auto did = word_of(raw_did, respond);
    if (!did) return;
    on_daemon(site, std::move(respond),
              [did = std::move(*did)](daemon::Daemon& d) { return done_204(daemon::dismiss_knock(d, did)); });
}

// ---- blocked and set-aside people ----

void owner_blocked(const Site& site, Respond respond) {
    on_daemon(site, std::move(respond), [](daemon::Daemon& d) { return json_200(daemon::blocked(d)); });
}

void owner_block(const Site& site, std::string raw_did, Respond respond) {
    auto did = word_of(raw_did, respond);
    if (!did) return;
    on_daemon(site, std::move(respond),
              [did = std::move(*did)](daemon::Daemon& d) { return done_204(daemon::block(d, did)); });
}

void owner_unblock(const Site& site, std::string raw_did, Respond respond) {
    auto did = word_of(raw_did, respond);
    if (!did) return;
    on_daemon(site, std::move(respond),
              [did = std::move(*did)](daemon::Daemon& d) { return done_204(daemon::unblock(d, did)); });
}

// The flag carries the direction: true sets the person aside, false brings them back. Two table
// entries share this function.
void owner_aside(const Site& site, bool aside, std::string raw_did, Respond respond) {
    auto did = word_of(raw_did, respond);
    if (!did) return;
    on_daemon(site, std::move(respond),
              [aside, did = std::move(*did)](daemon::Daemon& d) { return done_204(daemon::put_aside(d, did, aside)); });
}

// ---- the ways by name ----

namespace {

// Copies the path word into a string of its own, still percent-encoded; `word_of` does the
// decoding. A parameter that is not there becomes an empty word.
std::string did_of(const Params& p) { return std::string(param(p, "did").value_or("")); }

}  // namespace

// Each entry is a name and a maker that builds the handler for a given Site. The handlers keep the
// Site's address, so it must outlive them. The makers capture nothing, which lets the array be
// constexpr, and being static it is still there after the return.
HandlerTable owner_people_handlers() {
    static constexpr NamedHandler k_ways[] = {
        {"owner_book",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_book(*s, std::move(respond)); };
         }},
        {"owner_book_set",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_book_set(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_person_card",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_person_card(*s, did_of(p), std::move(respond));
             };
         }},
        {"owner_following",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_following(*s, std::move(respond)); };
         }},
        {"owner_follow",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&& p, Respond respond) {
                 // PUT follows and any other method unfollows, so only PUT and DELETE routes
                 // should carry this name.
                 owner_follow(*s, r.method == "PUT", did_of(p), std::move(respond));
             };
         }},
        {"owner_read_followed",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_read_followed(*s, did_of(p), std::move(respond));
             };
         }},
        {"owner_followers",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 // Passed without a move, since this way reads the query and has no body to
                 // consume.
                 owner_followers(*s, r, std::move(respond));
             };
         }},
        {"owner_knocks",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_knocks(*s, std::move(respond)); };
         }},
        {"owner_knock",
         [](const Site& site) -> Handler {
             return [s = &site](Request&& r, Params&&, Respond respond) {
                 owner_knock(*s, std::move(r), std::move(respond));
             };
         }},
        {"owner_dismiss_knock",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_dismiss_knock(*s, did_of(p), std::move(respond));
             };
         }},
        {"owner_blocked",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&&, Respond respond) { owner_blocked(*s, std::move(respond)); };
         }},
        {"owner_block",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_block(*s, did_of(p), std::move(respond));
             };
         }},
        {"owner_unblock",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_unblock(*s, did_of(p), std::move(respond));
             };
         }},
        {"owner_aside",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 // Here the direction is fixed by the entry's name, not by the method as it is for
                 // following.
                 owner_aside(*s, true, did_of(p), std::move(respond));
             };
         }},
        {"owner_unaside",
         [](const Site& site) -> Handler {
             return [s = &site](Request&&, Params&& p, Respond respond) {
                 owner_aside(*s, false, did_of(p), std::move(respond));
             };
         }},
    };
    return k_ways;
}

}  // namespace tarnwick::web
