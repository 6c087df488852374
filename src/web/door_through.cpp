/*
 * Turns the site's callback-style serving into a blocking call: an OwnerAsk becomes a Request,
 * Site::serve gets a callback that fills a Handover, and the calling thread sleeps until it is
 * filled. The response is then flattened by collected, streams included, into one OwnerAnswer of
 * bounded size. A thread-local pointer marks threads working for such a request, and
 * through_blocking reads it to send their blocking work to the ThroughPool instead of the shared
 * runner. The pool's threads hold its queue and lock by shared pointer, so one of them can outlast
 * the pool object.
 */
#include "web/door_through.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "web/site.hpp"

namespace tarnwick::web {

namespace {

// Accepts tab and the bytes 0x20 to 0x7e, so line breaks and non-ASCII bytes fail; empty text
// passes.
bool visible(std::string_view text) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

// One answer handed over from whichever thread the router answers on.
struct Handover {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Response> response;
};

// Reads a streamed body to its end, or until it passes the limit.
Result<std::string> drain(StreamedBody& stream, std::size_t limit) {
    struct Wake {
        std::mutex mutex;
        std::condition_variable cv;
        bool woken = false;
    };
    // Shared with the callback, which the stream may still hold after this function has returned.
    auto wake = std::make_shared<Wake>();
    std::string out;
    for (;;) {
        {
            std::lock_guard lock(wake->mutex);
            wake->woken = false;
        }
        // The flag is cleared and the callback set before the stream is tried. Data arriving
        // between the try and the wait then leaves `woken` true, and the wait ends at once instead
        // of missing it.
        stream.on_ready([wake] {
            std::lock_guard lock(wake->mutex);
            wake->woken = true;
            wake->cv.notify_all();
        });
        auto next = stream.try_next();
        if (auto* piece = std::get_if<std::string>(&next)) {
            // Checked before appending, so `out` never exceeds the limit: with a limit of 10 and 8
            // bytes held, a piece of 2 is taken and one of 3 fails.
            if (out.size() + piece->size() > limit) return fail(ErrorKind::too_large, "the answer is too large");
            out += *piece;
            continue;
        }
        if (std::holds_alternative<StreamedBody::Ended>(next)) return out;
        std::unique_lock lock(wake->mutex);
        wake->cv.wait(lock, [&] { return wake->woken; });
    }
}

thread_local ThroughPool* t_serving = nullptr;

}  // namespace

ThroughPool::ThroughPool(std::size_t threads) {
    threads_.reserve(threads);
    // At least one thread starts even when zero are asked for, since posted work would otherwise
    // never run.
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
        threads_.emplace_back([this, state = state_] { run(this, state); });
}

ThroughPool::~ThroughPool() {
    // The last owner may let go on a thread that is serving this pool; clearing the mark keeps
    // current() from returning a destroyed object there.
    if (t_serving == this) t_serving = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
    for (auto& thread : threads_) {
        if (thread.get_id() == std::this_thread::get_id()) {
            // A thread cannot join itself. Once detached, it finishes the queue on its own
            // reference to the state, and run never reads through `self`.
            thread.detach();
        } else {
            thread.join();
        }
    }
}

void ThroughPool::post(std::function<void()> work) {
    {
        std::lock_guard lock(state_->mutex);
        state_->queue.push_back(std::move(work));
    }
    state_->wake.notify_one();
}

ThroughPool* ThroughPool::current() { return t_serving; }

// Restores the earlier mark on leaving, so scopes may nest and a borrowed thread goes back to what
// it was.
ThroughPool::Serving::Serving(ThroughPool& pool) : before_(t_serving) { t_serving = &pool; }
ThroughPool::Serving::~Serving() { t_serving = before_; }

void ThroughPool::run(ThroughPool* self, std::shared_ptr<State> state) {
    // Whatever this pool runs serves an owner request of the door, and so
    // does the work it starts. Once stopping, queued work still runs, and
    // what it posts lands on a queue no thread takes from: the pool is
    // going with its daemon.
    t_serving = self;
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
            // The wait ends with an empty queue only when stopping, so this leaves the loop after
            // the queued work is done.
            if (state->queue.empty()) break;
            work = std::move(state->queue.front());
            state->queue.pop_front();
        }
        // Run without the lock, so that the work can itself post to this pool.
        work();
    }
    t_serving = nullptr;
}

Blocking through_blocking(Blocking shared) {
    return [shared = std::move(shared)](std::function<void()> work) {
        // The choice is made on the thread that asks, at each call: its marked pool first, then
        // the shared runner, and with neither the work runs in place.
        if (auto* pool = ThroughPool::current()) return pool->post(std::move(work));
        if (shared) return shared(std::move(work));
        work();
    };
}

Request owner_request(const door::OwnerAsk& ask) {
    Request request;
    request.method = ask.method;
    request.target = ask.target;
    request.headers.emplace_back("content-type", ask.content_type);
    request.body = ask.body;
    daemon::Principal principal;
    principal.signed_in = ask.did;
    principal.grant = daemon::grant_named(ask.grant).value_or(daemon::Grant::manage);
    principal.frame = ask.frame;
    request.principal = std::move(principal);
    request.door_line = ask.line_local;
    return request;
}

door::OwnerAnswer collected(Response response, std::size_t limit) {
    door::OwnerAnswer answer;
    answer.status = response.status;
    const auto type = header(response.headers, "content-type");
    answer.content_type = type && visible(*type) ? std::string(*type) : "text/plain";
    if (response.streamed) {
        auto body = drain(*response.streamed, limit);
        // A stream that fails or grows too large replaces the whole answer, status included; no
        // partial body is passed on.
        if (!body) return door::OwnerAnswer{500, "text/plain", body.error().message};
        answer.body = std::move(*body);
    } else if (response.bytes().size() > limit) {
        return door::OwnerAnswer{500, "text/plain", "the answer is too large"};
    } else if (response.kept.data() != nullptr) {
        // A non-null view marks a body kept elsewhere, and it is copied because the answer owns
        // its text.
        answer.body = std::string(response.kept);
    } else {
        answer.body = std::move(response.body);
    }
    return answer;
}

OwnerRouter door_through(std::weak_ptr<const Site> site, std::size_t threads) {
    auto pool = std::make_shared<ThroughPool>(threads);
    return [site = std::move(site), pool](const door::OwnerAsk& ask) -> Result<door::OwnerAnswer> {
        // Only a weak reference is stored, so the router does not keep the site alive between
        // requests; `held` does so until this one is answered.
        const auto held = site.lock();
        if (!held) return fail(ErrorKind::unavailable, "this space is not managed here");
        auto handover = std::make_shared<Handover>();
        {
            // Marks the calling thread only while serve runs, so blocking work started directly
            // from it goes to the pool.
            ThroughPool::Serving serving(*pool);
            held->serve(owner_request(ask), [handover](Response response) {
                std::lock_guard lock(handover->mutex);
                // The first response wins; a later one is dropped.
                if (handover->response) return;
                handover->response = std::move(response);
                handover->ready.notify_all();
            });
        }
        std::unique_lock lock(handover->mutex);
        // The condition is tested before sleeping, so a response given during serve itself is not
        // missed.
        handover->ready.wait(lock, [&] { return handover->response.has_value(); });
        Response response = std::move(*handover->response);
        lock.unlock();
        return collected(std::move(response));
    };
}

}  // namespace tarnwick::web
