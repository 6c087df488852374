#include "web/owner_handlers.hpp"

#include <mutex>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/owner.hpp"
#include "web/body.hpp"
#include "web/path_rules.hpp"

namespace tarnwick::web {
namespace {

// `changed` is the topic, or null.
Response poll_answer(json changed, std::uint64_t seq) {
    nlohmann::ordered_json body;
    body["changed"] = std::move(changed);
    body["seq"] = seq;
    Response answer{200, {}, body.dump()};
    answer.headers.emplace_back("content-type", std::string(k_json));
    return answer;
}

std::string topic_of(std::string_view notice) { return std::string(notice.substr(0, notice.find(' '))); }

// One long poll's wait: answered once, by the first notice, the close of
// the feed or the timer.
struct Poll : std::enable_shared_from_this<Poll> {
    Poll(Broadcast<std::string>::Receiver receiver, daemon::Feed& feed, Respond respond)
        : receiver(std::move(receiver)), feed(feed), respond(std::move(respond)) {}

    // Looks at the reader; answers when it has a notice or is closed.
    void look() {
        json topic;
        bool closed = false;
        {
            std::lock_guard lock(mutex);
            if (done) return;
            while (true) {
                auto got = receiver.try_receive();
                if (auto* notice = std::get_if<std::string>(&got)) {
                    topic = topic_of(*notice);
                    break;
                }
                if (std::holds_alternative<Lagged>(got)) continue;
                closed = std::holds_alternative<Closed>(got);
                break;
            }
            if (topic.is_null() && !closed) return;
            done = true;
        }
        finish(topic);
    }

    void time_out() {
        {
            std::lock_guard lock(mutex);
            if (done) return;
            done = true;
        }
        finish(nullptr);
    }

    void finish(json topic) {
        respond(poll_answer(std::move(topic), feed.change_seq.load()));
        respond = nullptr;
    }

    std::mutex mutex;
    bool done = false;
    Broadcast<std::string>::Receiver receiver;
    daemon::Feed& feed;
    Respond respond;
};

}  // namespace

void owner_session(const Site& site, Request&& request, Respond respond) {
    const bool loopback =
        request.listener == Listener::loopback && request.peer && is_loopback_ip(*request.peer);
    auto body = json_body(request);
    if (!body) return respond(std::move(body.error()));
    auto code = text_field(*body, "code");
    if (!code) return respond(std::move(code.error()));
    // The failure window is kept per peer, so guesses from the network
    // never lock out this computer; the LAN listener passes its peer for
    // that alone.
    const daemon::Peer from{request.peer.value_or(""), loopback};
    auto token = daemon::redeem_bootstrap_from(site.daemon(), *code, from);
    if (!token) return respond(text(daemon::status_of(token.error()), daemon::sentence(token.error())));
    json answer = json::object();
    answer["token"] = *token;
    respond(json_answer(200, answer));
}

void owner_events(const Site& site, Request&& request, Respond respond) {
    const std::string_view query = request.query();
    std::uint64_t wait = k_wait_default;
    std::optional<std::uint64_t> after;
    if (auto given = query_value(query, "wait")) {
        auto number = whole_number(*given);
        if (!number) return respond(text(400, "the query's `wait` must be a whole number of seconds"));
        wait = std::min(*number, k_wait_most);
    }
    if (auto given = query_value(query, "after")) {
        after = whole_number(*given);
        if (!after) return respond(text(400, "the query's `after` must be a whole number"));
    }
    daemon::Feed& feed = site.daemon().feed();
    // Asked not to wait: the count as it stands, with no subscription made
    // and dropped for it.
    if (wait == 0) return respond(poll_answer(nullptr, feed.change_seq.load()));
    // Subscribed before the count is read, so that no notice falls between.
    auto receiver = feed.changes.subscribe();
    const std::uint64_t seq = feed.change_seq.load();
    if (after && *after != seq) return respond(poll_answer(nullptr, seq));
    auto poll = std::make_shared<Poll>(std::move(receiver), feed, std::move(respond));
    std::weak_ptr<Poll> weak = poll;
    poll->receiver.on_ready([weak] {
        if (auto live = weak.lock()) live->look();
    });
    poll->look();
    site.after()(std::chrono::seconds(wait), [poll] { poll->time_out(); });
}

}  // namespace tarnwick::web
