#pragma once
// A site over a fresh daemon on a standing clock, with timers the test
// fires by hand, and a synchronous way to serve one request.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/daemon_fixture.hpp"
#include "daemon/owner.hpp"
#include "web/site.hpp"

namespace tarnwick::testing {

inline daemon::Principal as(daemon::Grant grant) {
    daemon::Principal principal;
    principal.grant = grant;
    return principal;
}
inline daemon::Principal agent_named(std::string name) {
    daemon::Principal principal = as(daemon::Grant::agent);
    principal.agent = std::move(name);
    return principal;
}

// Timers that run only when the test says so.
class HandTimers {
public:
    web::After after() {
        return [this](std::chrono::milliseconds delay, std::function<void()> work) {
            std::lock_guard lock(mutex_);
            pending_.push_back({delay, std::move(work)});
        };
    }
    // Runs every timer set so far (not those they set in turn).
    void fire() {
        std::vector<Timer> now;
        {
            std::lock_guard lock(mutex_);
            now.swap(pending_);
        }
        for (auto& timer : now) timer.work();
    }
    std::vector<std::chrono::milliseconds> delays() {
        std::lock_guard lock(mutex_);
        std::vector<std::chrono::milliseconds> out;
        for (const auto& timer : pending_) out.push_back(timer.delay);
        return out;
    }

private:
    struct Timer {
        std::chrono::milliseconds delay;
        std::function<void()> work;
    };
    std::mutex mutex_;
    std::vector<Timer> pending_;
};

class WebTest : public DaemonTest {
protected:
    void SetUp() override {
        d = make();
        ASSERT_TRUE(d);
        site = web::full_router(d, timers.after());
    }

    // The answer, when the handler gave one synchronously.
    std::optional<web::Response> serve(web::Request request) {
        std::optional<web::Response> answer;
        site->serve(std::move(request), [&answer](web::Response r) { answer = std::move(r); });
        return answer;
    }

    static web::Response answer_of(std::optional<web::Response> answer) {
        EXPECT_TRUE(answer) << "no answer yet";
        return answer ? std::move(*answer) : web::Response{0, {}, {}};
    }

    static web::Request request(std::string method, std::string target, std::string body = {},
                                web::Headers headers = {}) {
        web::Request r;
        r.method = std::move(method);
        r.target = std::move(target);
        r.body = std::move(body);
        r.headers = std::move(headers);
        r.peer = "127.0.0.1";
        return r;
    }

    // A session token for the principal, signed in through a code.
    std::string token_for(daemon::Principal principal) {
        const std::string code = daemon::mint_bootstrap_for(*d, std::move(principal));
        auto token = daemon::consume_bootstrap(*d, code, daemon::Peer::of("127.0.0.1"));
        EXPECT_TRUE(token);
        const std::string made(64, 'a' + static_cast<char>(tokens_++ % 6));
        d->owner().sessions.put(made, daemon::OwnerSession{*token, clock.steady_now()});
        return made;
    }

    web::Request owner(std::string method, std::string target, const std::string& token, std::string body = {}) {
        return request(std::move(method), std::move(target), std::move(body), {{"Authorization", "Bearer " + token}});
    }

    HandTimers timers;
    std::shared_ptr<daemon::Daemon> d;
    std::shared_ptr<web::Site> site;
    int tokens_ = 0;
};

}  // namespace tarnwick::testing
