#pragma once
// The change stream's life on an accepted WebSocket, apart from the socket:
// the token as the first text message within 5 s, then "*", then every
// change notice (filtered by the principal's path rules) and every meter
// sample as "usage <line>". The socket side hands messages in and takes
// texts and the close out through `StreamIo`, from any thread.
//
// A stream lives no longer than the session it signed in with: streams are
// indexed by token, and one whose session has ended (expired, or ended by
// the daemon) is closed at its next notice or its next check, every 60 s.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/principal.hpp"
#include "web/http.hpp"
#include "web/site.hpp"

namespace tarnwick::web {

inline constexpr std::chrono::seconds k_token_wait{5};
inline constexpr std::chrono::seconds k_session_check{60};
inline constexpr std::string_view k_foreign_stream = "the change stream is the room's own";

struct StreamIo {
    std::function<void(std::string)> send;  // one text message
    std::function<void()> close;            // a close without code or reason, then the end
};

class StreamSession;

// The open streams by the token they signed in with.
class Streams {
public:
    void add(const std::string& token, const std::shared_ptr<StreamSession>& stream);
    // Closes every stream signed in with the token.
    void close(const std::string& token);
    std::size_t open(const std::string& token);

private:
    std::mutex mutex_;
    std::multimap<std::string, std::weak_ptr<StreamSession>> streams_;
};

// The check before the upgrade: 403 unless a present Origin names the Host.
std::optional<Response> stream_refusal(const Request& request);

// What a notice becomes for the principal: whole when its JSON is an object
// whose every key the principal may read, else its topic alone.
std::string notice_for(const daemon::Principal& principal, std::string_view notice);

class StreamSession : public std::enable_shared_from_this<StreamSession> {
public:
    StreamSession(const Site& site, StreamIo io);
    ~StreamSession();

    // Starts the wait for the token.
    void start();
    void on_message(bool is_text, std::string data);
    // The socket ended or failed.
    void on_end();
    // Closes from our side.
    void close();

private:
    struct Feeds;
    void sign_in(std::string token);
    void pump();
    void check_session();
    void end_locked(bool send_close);

    const Site& site_;
    std::shared_ptr<daemon::Daemon> daemon_;
    StreamIo io_;
    std::mutex mutex_;
    enum class State { waiting, signed_in, ended } state_ = State::waiting;
    std::string token_;
    daemon::Principal principal_;
    std::unique_ptr<Feeds> feeds_;
    unsigned turn_ = 0;
};

}  // namespace tarnwick::web
