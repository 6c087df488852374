/*
 * Carries one change stream from the wait for a token through sign-in to its end, and keeps an
 * index so that the streams of one token can be closed together. A session only moves forward, and
 * each step checks state_ under mutex_, so a late timer, message or wake does nothing. After
 * sign-in, wakes from the two feeds run pump, which turns what they hold into texts. Timers and
 * wakes hold weak pointers, so none of them keeps a session alive.
 */
#include "web/stream.hpp"

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/owner.hpp"
#include "diag/meter.hpp"
#include "util/broadcast.hpp"
#include "web/path_rules.hpp"
#include "web/public_handlers.hpp"

namespace tarnwick::web {

struct StreamSession::Feeds {
    Broadcast<std::string>::Receiver changes;
    Broadcast<std::string>::Receiver meter;
};

void Streams::add(const std::string& token, const std::shared_ptr<StreamSession>& stream) {
    std::lock_guard lock(mutex_);
    // A session that goes away does not remove its own entry, so each add sweeps out the dead
    // ones.
    std::erase_if(streams_, [](const auto& entry) { return entry.second.expired(); });
    streams_.emplace(token, stream);
}

void Streams::close(const std::string& token) {
    // Streams are gathered under the lock but closed after its release: sign_in calls add while
    // holding its session's mutex, so closing under this lock would take the two in the opposite
    // order and could deadlock.
    std::vector<std::shared_ptr<StreamSession>> closing;
    {
        std::lock_guard lock(mutex_);
        auto [from, to] = streams_.equal_range(token);
        for (auto it = from; it != to; ++it)
            if (auto live = it->second.lock()) closing.push_back(std::move(live));
        streams_.erase(from, to);
    }
    for (auto& stream : closing) stream->close();
}

std::size_t Streams::open(const std::string& token) {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    auto [from, to] = streams_.equal_range(token);
    for (auto it = from; it != to; ++it)
        if (!it->second.expired()) ++count;
    return count;
}

std::optional<Response> stream_refusal(const Request& request) {
    if (same_origin(request)) return std::nullopt;
    return text(403, k_foreign_stream);
}

// Splits at the first blank: 'topic {"a":1,"b":2}' goes out whole if both a and b may be read, and
// as 'topic' if either may not. An empty object passes whole, having no key to refuse.
std::string notice_for(const daemon::Principal& principal, std::string_view notice) {
    const auto blank = notice.find(' ');
    if (blank == std::string_view::npos) return std::string(notice);
    const std::string topic(notice.substr(0, blank));
    auto value = parse_json_strict(notice.substr(blank + 1));
    if (!value || !value->is_object()) return topic;
    for (const auto& [key, ignored] : value->items())
        if (!allows(principal, "GET", key)) return topic;
    return std::string(notice);
}

StreamSession::StreamSession(const Site& site, StreamIo io)
    : site_(site), daemon_(site.daemon_handle()), io_(std::move(io)) {}

// Defined here because unique_ptr needs the full type of Feeds to destroy it.
StreamSession::~StreamSession() = default;

void StreamSession::start() {
    std::weak_ptr<StreamSession> weak = weak_from_this();
    site_.after()(k_token_wait, [weak] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        if (self->state_ == State::waiting) self->end_locked(true);
    });
}

void StreamSession::on_message(bool is_text, std::string data) {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::waiting) return;  // after the token, read and ignored
        if (!is_text) return end_locked(true);
    }
    // The lock is released first because sign_in takes the same non-recursive mutex; it checks
    // state_ again, as the token timer may fire in between.
    sign_in(std::move(data));
}

void StreamSession::sign_in(std::string token) {
    auto session = daemon::session_principal(*daemon_, token);
    std::lock_guard lock(mutex_);
    if (state_ != State::waiting) return;
    if (!session || !allows(session->principal, "GET", "events")) return end_locked(true);
    state_ = State::signed_in;
    token_ = std::move(token);
    principal_ = std::move(session->principal);
    // Both feeds are read from before "*" is sent, so nothing after it is lost.
    feeds_ = std::make_unique<Feeds>(Feeds{daemon_->feed().changes.subscribe(), daemon_->meter().lines.subscribe()});
    io_.send("*");
    site_.streams().add(token_, shared_from_this());
    std::weak_ptr<StreamSession> weak = weak_from_this();
    auto wake = [weak] {
        if (auto self = weak.lock()) self->pump();
    };
    feeds_->changes.on_ready(wake);
    feeds_->meter.on_ready(wake);
    site_.after()(k_session_check, [weak] {
        if (auto self = weak.lock()) self->check_session();
    });
}

void StreamSession::pump() {
    std::lock_guard lock(mutex_);
    if (state_ != State::signed_in) return;
    if (!daemon_->owner().sessions.contains(token_)) return end_locked(true);
    bool more = true;
    while (more && state_ == State::signed_in) {
        more = false;
        // Neither feed starves the other: the first looked at alternates.
        const bool meter_first = (turn_++ % 2) == 0;
        for (int pass = 0; pass < 2 && state_ == State::signed_in; ++pass) {
            // With meter_first true, pass 0 reads the meter and pass 1 the changes; with it false,
            // the reverse.
            const bool meter = (pass == 0) == meter_first;
            if (meter) {
                auto got = feeds_->meter.try_receive();
                if (auto* line = std::get_if<std::string>(&got)) {
                    io_.send("usage " + *line);
                    more = true;
                } else if (std::holds_alternative<Lagged>(got)) {
                    more = true;
                }
            } else {
                auto got = feeds_->changes.try_receive();
                if (auto* notice = std::get_if<std::string>(&got)) {
                    io_.send(notice_for(principal_, *notice));
                    more = true;
                } else if (std::holds_alternative<Lagged>(got)) {
                    // Notices were overrun, so "*" goes out in their place; a lag in the meter
                    // sends nothing.
                    io_.send("*");
                    more = true;
                } else if (std::holds_alternative<Closed>(got)) {
                    end_locked(false);
                }
            }
        }
    }
}

void StreamSession::check_session() {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::signed_in) return;
        if (!daemon_->owner().sessions.contains(token_)) return end_locked(true);
    }
    std::weak_ptr<StreamSession> weak = weak_from_this();
    site_.after()(k_session_check, [weak] {
        if (auto self = weak.lock()) self->check_session();
    });
}

void StreamSession::on_end() {
    std::lock_guard lock(mutex_);
    if (state_ != State::ended) end_locked(false);
}

void StreamSession::close() {
    std::lock_guard lock(mutex_);
    if (state_ != State::ended) end_locked(true);
}

// Needs mutex_ held and state_ not yet ended, which each caller checks, so io_.close runs at most
// once. It runs under the lock, so it must not call back into this session on the same thread.
void StreamSession::end_locked(bool send_close) {
    state_ = State::ended;
    feeds_.reset();
    if (send_close && io_.close) io_.close();
}

}  // namespace tarnwick::web
