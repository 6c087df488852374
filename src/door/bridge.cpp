/*
 * Runs the bridge's work as coroutines on one strand. `start` turns an action into a running
 * request or a refusal; the blocking part of a request goes to the pool and its result is posted
 * back to the strand. Answers are cut into pieces and queued on the `out` channel, while ticks go
 * into the `events` channel. Timers that never expire serve as wake-up signals: cancelling one
 * makes its waiter look again at what it waits for.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "door/bridge_parts.hpp"

namespace tarnwick::door::bridge {
namespace {

// A blocking job run on the blocking pool, its result brought back to the
// strand. A plain function, so that the job and the executor are copied
// here and never live as temporaries in a coroutine's frame.
template <class T>
awaitable<T> off_loop(const std::function<void(std::function<void()>)>& run_blocking, const std::function<T()>& job,
                      const Strand& exec) {
    // `run_blocking` is captured by reference and must outlive the wait; the callers below pass
    // the bridge's own.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [&run_blocking, job, exec](auto handler) {
            // The handler can only be moved, but a `std::function` needs a copyable job, so a
            // shared pointer carries it.
            auto held = std::make_shared<decltype(handler)>(std::move(handler));
            // The runtime keeps running while the work is away.
            auto busy = std::make_shared<asio::executor_work_guard<Strand>>(exec);
            run_blocking([held, job, exec, busy] {
                auto result = std::make_shared<T>(job());
                asio::post(exec, [held, result] { std::move(*held)(std::move(*result)); });
            });
        },
        use_awaitable);
}

}  // namespace

awaitable<bool> Bridge::send(std::uint32_t visitor, std::uint32_t id, std::uint8_t kind, std::string_view payload) {
    std::vector<std::string> cut = cut_message(visitor, id, kind, payload);
    for (std::size_t i = 0; i < cut.size(); ++i) {
        Out piece{false, std::move(cut[i])};
        // A failed put means the channel takes no more, so the remaining pieces are dropped.
        if (!co_await put(piece)) co_return false;
    }
    co_return true;
}

std::vector<std::string> Bridge::cut_message(std::uint32_t visitor, std::uint32_t id, std::uint8_t kind,
                                     std::string_view payload) {
    // Each message takes its own number, so pieces of two answers to one visitor may mix on `out`
    // and still be told apart.
    const std::uint32_t number = counter.fetch_add(1);
    return pieces(visitor, number, message(id, kind, payload));
}

awaitable<bool> Bridge::put(Out& message) {
    auto sent = co_await out.async_send(error_code{}, std::move(message), uncancelled());
    co_return !std::get<0>(sent);
}

awaitable<bool> Bridge::take(Out& message) {
    auto got = co_await out.async_receive(uncancelled());
    if (std::get<0>(got)) co_return false;
    message = std::move(std::get<1>(got));
    co_return true;
}

awaitable<bool> Bridge::post_event(Event& event) {
    auto sent = co_await events.async_send(error_code{}, std::move(event), uncancelled());
    co_return !std::get<0>(sent);
}

awaitable<bool> Bridge::next_event(Event& event) {
    auto got = co_await events.async_receive(uncancelled());
    if (std::get<0>(got)) co_return false;
    event = std::move(std::get<1>(got));
    co_return true;
}

// The refusal is a reply with an empty payload, the same answer `door_request` gives when it has
// no outcome to send.
awaitable<void> Bridge::refuse(Refuse r) { co_await send(r.visitor, r.id, Kind::reply, {}); }

// Wakes may come from other threads and a timer is not thread-safe, so the cancel is posted to the
// strand. The weak pointer makes a wake that comes after the request has ended do nothing.
void Bridge::poke(const std::shared_ptr<asio::steady_timer>& timer) {
    asio::post(exec, [weak = std::weak_ptr<asio::steady_timer>(timer)] {
        if (auto alive = weak.lock()) alive->cancel();
    });
}

void Bridge::wake_on(Task& task, SealedFrames* frames, const std::shared_ptr<asio::steady_timer>& timer) {
    auto wake = [self = shared_from_this(), weak = std::weak_ptr<asio::steady_timer>(timer)] {
        if (auto alive = weak.lock()) self->poke(alive);
    };
    if (frames) frames->on_ready(wake);
    // If the task was aborted already, `on_abort` runs the wake at once.
    task.on_abort(wake);
}

awaitable<void> Bridge::live_request(Start& s) {
    wake_on(*s.task, nullptr, turns);
    // One try of a visitor's live link is answered at a time. Both conditions are tested again
    // after every wake, since a wake does not say whose turn it is.
    while (s.live->busy && !s.task->aborted) {
        turns->expires_at(asio::steady_timer::time_point::max());
        co_await turns->async_wait(tuple_awaitable);
    }
    // An aborted try leaves before it takes the turn, so it must not clear `busy`, which may
    // belong to another.
    if (s.task->aborted) co_return;
    s.live->busy = true;
    const std::function<std::string()> job = live_job(s);
    std::string answer = co_await off_loop<std::string>(in.run_blocking, job, exec);
    // Released even when the task was aborted during the job, or the visitor's later tries would
    // wait for good.
    s.live->busy = false;
    turns->cancel();  // the next waiting try of any live-link visitor looks again
    if (!s.task->aborted) co_await send(s.visitor, s.id, Kind::reply, answer);
}

awaitable<void> Bridge::door_request(Start& s) {
    const std::function<SealedOutcome()> job = door_job(s);
    SealedOutcome outcome = co_await off_loop<SealedOutcome>(in.run_blocking, job, exec);
    if (s.task->aborted) co_return;
    if (auto* once = std::get_if<Bytes>(&outcome.form)) {
        co_await send(s.visitor, s.id, Kind::reply, as_text(*once));
        co_return;
    }
    auto* frames = std::get_if<SealedFrames>(&outcome.form);
    if (!frames) {
        co_await send(s.visitor, s.id, Kind::reply, {});
        co_return;
    }
    std::shared_ptr<asio::steady_timer> wake = new_timer();
    wake_on(*s.task, frames, wake);
    while (!s.task->aborted) {
        // Gives a frame, the end, or neither when no frame is ready yet.
        auto next = frames->try_next();
        if (auto* frame = std::get_if<std::string>(&next)) {
            if (!co_await send(s.visitor, s.id, Kind::chunk, *frame)) break;
            continue;
        }
        if (std::holds_alternative<SealedFrames::Ended>(next)) break;
        wake->expires_at(asio::steady_timer::time_point::max());
        // No wake is lost between `try_next` and this wait: the cancel is posted to the strand, so
        // it runs only once this coroutine has suspended.
        co_await wake->async_wait(tuple_awaitable);
    }
}

awaitable<void> Bridge::request(Start s) {
    if (s.live)
        co_await live_request(s);
    else
        co_await door_request(s);
    // `Core` stops counting the task from here and drops it from its lists at the visitor's next
    // whole message.
    s.task->finished = true;
}

void Bridge::start(Action action) {
    auto self = shared_from_this();
    if (auto* start = std::get_if<Start>(&action)) {
        // Copied before `*start` is moved away, so that the completion handler can mark the task
        // finished even when the request ended by an exception.
        std::shared_ptr<Task> task = start->task;
        asio::co_spawn(exec, request(std::move(*start)),
                       [task, self](std::exception_ptr) { task->finished = true; });
    } else if (auto* refused = std::get_if<Refuse>(&action)) {
        asio::co_spawn(exec, refuse(*refused), [self](std::exception_ptr) {});
    }
}

awaitable<void> Bridge::ticks() {
    Event tick;
    for (;;) {
        ticker.expires_after(in.tick);
        auto waited = co_await ticker.async_wait(tuple_awaitable);
        if (std::get<0>(waited)) co_return;
        // Set anew each round because `post_event` moves the event away.
        tick.what = Event::What::tick;
        if (!co_await post_event(tick)) co_return;
    }
}

void run(asio::io_context& io, Inputs inputs, std::function<void(Result<void>)> ended) {
    auto bridge = std::make_shared<Bridge>(io, std::move(inputs));
    // The handler holds `bridge`, which keeps it alive until `ended` has been called.
    asio::co_spawn(bridge->exec, bridge->connect_and_serve(),
                   [ended = std::move(ended), bridge](std::exception_ptr failed, Result<void> result) {
                       if (failed) result = std::unexpected(Error{ErrorKind::internal, "the bridge stopped unexpectedly"});
                       ended(std::move(result));
                   });
}

}  // namespace tarnwick::door::bridge
