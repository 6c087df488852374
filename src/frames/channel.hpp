#pragma once
// The arbiter channel's two plain pieces: the bounded queue of whole lines
// that every sender writes into and one writer thread drains, and the line
// splitter that the reader and the error reader read a stream through.
//
// Threads, not the async runtime: `LineQueue::send` blocks its caller while
// the queue is full and `take` blocks the writer while it is empty. Both are
// safe from any thread; the queue's one mutex is held only for one push or
// pop. `LineSplitter` belongs to the one thread that reads its stream.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::arbiter {

// Room of one arbiter's line queue.
inline constexpr std::size_t k_queue_lines = 64;
// The longest line the daemon takes from the arbiter; a longer one is
// skipped to its newline. It matches the bound of a hosted page's line.
inline constexpr std::size_t k_line_cap = std::size_t{64} << 20;
// Both streams are read through buffers of this size.
inline constexpr std::size_t k_read_buffer = 8192;

class LineQueue {
public:
    explicit LineQueue(std::size_t room = k_queue_lines) : room_(room) {}

    // Queues one whole line (ending in "\n"), waiting for room. False once
    // the queue is closed: the line is lost.
    bool send(std::string line);
    // The next line in queue order, waiting for one; none once closed.
    // Lines still queued at the close are dropped with it.
    std::optional<std::string> take();
    // Every line queued now, in queue order, waiting for one; none once
    // closed. The writer sends them in one write: one wake of the arbiter's
    // reading side for all of them.
    std::vector<std::string> take_all();
    // Ends the queue for every sender and the writer. Idempotent.
    void close();
    bool open() const;
    // Blocks until the queue is closed.
    void wait_closed() const;

private:
    const std::size_t room_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<std::string> lines_;
    bool closed_ = false;
};

using Sender = std::shared_ptr<LineQueue>;

// Splits a byte stream into lines: "\n" ends a line and a "\r" before it is
// dropped. A line longer than the cap is not kept: its first bytes are
// (`head`, for the reader to find whose answer it was) and the rest is
// skipped to its newline. A last line without "\n" at the end of the
// stream still counts.
class LineSplitter {
public:
    enum class Got { line, too_long, end };
    struct Piece {
        Got got = Got::end;
        std::string text;  // the line; for too_long its first k_head bytes
    };
    static constexpr std::size_t k_head = 4096;

    // `read` fills up to n bytes at p and gives how many (0 at the end of
    // the stream, negative on an error, which ends it too).
    template <class Read>
    Piece next(Read&& read);

    explicit LineSplitter(std::size_t cap = k_line_cap) : cap_(cap) {}

private:
    // Takes a line out of `pending_` when it holds one.
    std::optional<Piece> cut();

    const std::size_t cap_;
    std::string pending_;
    std::size_t scanned_ = 0;  // bytes of pending_ known to hold no "\n"
    bool skipping_ = false;    // inside an over-long line
    bool ended_ = false;
};

template <class Read>
LineSplitter::Piece LineSplitter::next(Read&& read) {
    char buffer[k_read_buffer];
    for (;;) {
        if (auto piece = cut()) return std::move(*piece);
        if (ended_) {
            if (!skipping_ && !pending_.empty()) {
                Piece last{Got::line, std::move(pending_)};
                pending_.clear();
                scanned_ = 0;
                if (!last.text.empty() && last.text.back() == '\r') last.text.pop_back();
                if (last.text.size() > cap_) last = {Got::too_long, last.text.substr(0, k_head)};
                return last;
            }
            return {};
        }
        const long n = static_cast<long>(read(buffer, sizeof buffer));
        if (n <= 0) {
            ended_ = true;
            continue;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace tarnwick::arbiter
