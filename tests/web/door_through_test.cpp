// Owner requests of the door run through the real local router: the
// principal the door attaches decides, the router's answer comes back as
// it is, and a body is collected whole or refused past its limit.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "web/door_through.hpp"
#include "web_fixture.hpp"

namespace tarnwick::testing::door_through_test {
namespace {

class DoorThroughTest : public WebTest {
protected:
    door::OwnerAsk ask(std::string method, std::string path, std::string grant) {
        door::OwnerAsk a;
        a.method = std::move(method);
        a.target = "/owner/api" + std::move(path);
        a.content_type = "application/json";
        a.did = "did:dht:person";
        a.grant = std::move(grant);
        return a;
    }
};

TEST_F(DoorThroughTest, ThePrincipalDecidesAndTheAnswerComesBackAsItIs) {
    auto through = web::door_through(site);
    // The viewer's grant reaches the frames list: its route answers.
    auto frames = through(ask("GET", "/frames", "manage"));
    ASSERT_TRUE(frames);
    auto direct = answer_of(serve([&] {
        web::Request r = request("GET", "/owner/api/frames");
        r.principal = as(daemon::Grant::manage);
        r.principal->signed_in = "did:dht:person";
        return r;
    }()));
    EXPECT_EQ(frames->status, direct.status);
    EXPECT_EQ(frames->body, direct.body);
    EXPECT_EQ(frames->content_type, web::header(direct.headers, "content-type").value_or("text/plain"));

    // An agent reaches nothing its rules close, whatever the door says.
    auto closed = through(ask("POST", "/mail", "agent"));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->status, 403);

    // A handler's refusal: its own status and type.
    auto none = through(ask("POST", "/frames/adopt_zip", "manage"));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 400);
    EXPECT_EQ(none->content_type, "text/plain; charset=utf-8");
    // A path no route names falls to the control room's files: 404, empty.
    auto nowhere = through(ask("GET", "/nothing/here", "manage"));
    ASSERT_TRUE(nowhere);
    EXPECT_EQ(nowhere->status, 404);
    EXPECT_TRUE(nowhere->body.empty());
}

TEST_F(DoorThroughTest, TheRequestCarriesThePrincipalAndTheLineMarker) {
    auto a = ask("POST", "/frames/install", "agent");
    a.frame = "run1";
    a.line_local = true;
    a.content_type = "text/markdown";
    a.body = "x";
    const web::Request r = web::owner_request(a);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/owner/api/frames/install");
    EXPECT_EQ(web::header(r.headers, "content-type"), std::optional<std::string_view>("text/markdown"));
    ASSERT_TRUE(r.principal);
    EXPECT_EQ(r.principal->grant, daemon::Grant::agent);
    // A conjure frame's session, not an agent's name.
    EXPECT_EQ(r.principal->frame, std::optional<std::string>("run1"));
    EXPECT_EQ(r.principal->agent, std::nullopt);
    EXPECT_EQ(r.principal->signed_in, std::optional<std::string>("did:dht:person"));
    EXPECT_EQ(r.door_line, std::optional<bool>(true));
    EXPECT_EQ(r.body, "x");
}

TEST_F(DoorThroughTest, ARouterNoLongerThereIsNoAnswer) {
    auto through = web::door_through(site);
    site.reset();
    auto gone = through(ask("GET", "/frames", "manage"));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, ErrorKind::unavailable);
}

// One thread standing in for the runtime's blocking pool: the door's
// requests run on it, and so would the router's blocking work.
class OneThread {
public:
    OneThread() : thread_([this] { run(); }) {}
    ~OneThread() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> work) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(work));
        }
        wake_.notify_all();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                if (queue_.empty()) return;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    std::thread thread_;
};

TEST_F(DoorThroughTest, OwnerRequestsHoldingEveryPoolThreadDoNotStarveTheirOwnWork) {
    // The envelope route does its work on the site's blocking side. Eight
    // owner requests of the door wait on the shared pool's one thread; the
    // work each starts must not queue behind them.
    OneThread shared;
    site = web::full_router(d, timers.after(),
                            web::through_blocking([&shared](std::function<void()> work) { shared.post(std::move(work)); }));
    auto through = web::door_through(site, 2);
    constexpr int k_requests = 8;
    std::mutex mutex;
    std::condition_variable done;
    std::vector<int> statuses;
    for (int i = 0; i < k_requests; ++i) {
        shared.post([&] {
            door::OwnerAsk a;
            a.method = "POST";
            a.target = "/t/nosuch";
            a.body = "sealed?";
            auto answer = through(a);
            std::lock_guard lock(mutex);
            statuses.push_back(answer ? answer->status : -1);
            done.notify_all();
        });
    }
    std::unique_lock lock(mutex);
    // The bound only keeps a broken build from hanging the run.
    ASSERT_TRUE(done.wait_for(lock, std::chrono::minutes(2), [&] { return statuses.size() == k_requests; }))
        << statuses.size() << " of " << k_requests << " answered";
    for (int status : statuses) EXPECT_GE(status, 400);

    // Work that no owner request of the door started still goes to the
    // shared side.
    std::atomic<bool> ran_on_shared = false;
    std::atomic<bool> ran = false;
    const auto blocking = web::through_blocking([&](std::function<void()> work) {
        ran_on_shared = true;
        work();
    });
    blocking([&] { ran = true; });
    EXPECT_TRUE(ran_on_shared);
    EXPECT_TRUE(ran);
}

// A streamed body handed out piece by piece.
class Pieces : public web::StreamedBody {
public:
    explicit Pieces(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
    std::variant<std::string, Waiting, Ended> try_next() override {
        if (pieces_.empty()) return Ended{};
        if (wait_once_) {
            wait_once_ = false;
            return Waiting{};
        }
        auto piece = std::move(pieces_.front());
        pieces_.pop_front();
        wait_once_ = true;
        return piece;
    }
    void on_ready(std::function<void()> wake) override {
        if (wait_once_) wake();
    }

private:
    std::deque<std::string> pieces_;
    bool wait_once_ = false;
};

TEST(DoorThroughCollect, ContentTypeAndBody) {
    struct Case {
        std::string type;
        std::string seen;
    };
    const Case cases[] = {
        {"application/json", "application/json"},
        {"text/plain;\tcharset=utf-8", "text/plain;\tcharset=utf-8"},
        {"text/\x01plain", "text/plain"},
        {"caf\xc3\xa9/x", "text/plain"},
    };
    for (const auto& c : cases) {
        web::Response r;
        r.status = 201;
        r.headers = {{"Content-Type", c.type}};
        r.body = "b";
        auto got = web::collected(r);
        EXPECT_EQ(got.status, 201);
        EXPECT_EQ(got.content_type, c.seen) << c.type;
        EXPECT_EQ(got.body, "b");
    }

    web::Response streamed;
    streamed.streamed = std::make_shared<Pieces>(std::deque<std::string>{"ab", "cd", "e"});
    auto whole = web::collected(streamed, 5);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "abcde");

    web::Response large;
    large.streamed = std::make_shared<Pieces>(std::deque<std::string>{"ab", "cd", "ef"});
    auto refused = web::collected(large, 5);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.content_type, "text/plain");
    EXPECT_EQ(refused.body, "the answer is too large");

    web::Response plain;
    plain.body = "123456";
    EXPECT_EQ(web::collected(plain, 5).status, 500);
    EXPECT_EQ(web::collected(plain, 6).body, "123456");
}

}  // namespace
}  // namespace tarnwick::testing::door_through_test
