/*
 * Senders, takers and `wait_closed` callers sleep on one condition variable under one mutex, each
 * with its own condition. Every change to the queue therefore wakes them all, and those whose
 * condition still fails sleep again. `cut` works on the bytes `next` has appended to `pending_`,
 * gives at most one piece a call, and keeps its place in the stream in `scanned_` and `skipping_`.
 */
#include "frames/channel.hpp"

#include <algorithm>
#include <utility>

namespace tarnwick::arbiter {

bool LineQueue::send(std::string line) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || lines_.size() < room_; });
    if (closed_) return false;
    lines_.push_back(std::move(line));
    changed_.notify_all();
    return true;
}

std::optional<std::string> LineQueue::take() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !lines_.empty(); });
    if (closed_) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    changed_.notify_all();
    return line;
}

std::vector<std::string> LineQueue::take_all() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !lines_.empty(); });
    std::vector<std::string> out;
    if (closed_) return out;
    out.reserve(lines_.size());
    for (auto& line : lines_) out.push_back(std::move(line));
    lines_.clear();
    changed_.notify_all();
    return out;
}

void LineQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    lines_.clear();
    changed_.notify_all();
}

bool LineQueue::open() const {
    std::lock_guard lock(mutex_);
    return !closed_;
}

void LineQueue::wait_closed() const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_; });
}

std::optional<LineSplitter::Piece> LineSplitter::cut() {
    // The line was already reported as too long: its bytes are dropped up to the newline, and what
    // follows is cut as a fresh line.
    if (skipping_) {
        const auto nl = pending_.find('\n');
        if (nl == std::string::npos) {
            pending_.clear();
            scanned_ = 0;
            return std::nullopt;
        }
        pending_.erase(0, nl + 1);
        scanned_ = 0;
        skipping_ = false;
    }
    const auto nl = pending_.find('\n', scanned_);
    if (nl != std::string::npos) {
        std::size_t end = nl;
        if (end > 0 && pending_[end - 1] == '\r') --end;
        Piece piece;
        if (end > cap_) {
            piece = {Got::too_long, pending_.substr(0, std::min(end, k_head))};
        } else {
            piece = {Got::line, pending_.substr(0, end)};
        }
        pending_.erase(0, nl + 1);
        scanned_ = 0;
        return piece;
    }
    scanned_ = pending_.size();
    // The extra byte leaves room for a "\r" whose "\n" has not arrived. With a cap of 4, "abcd\r"
    // is 5 bytes and waits; a sixth byte without a newline makes it too long.
    if (pending_.size() > cap_ + 1) {
        // Longer than any line kept, with no end in sight: keep the head,
        // drop the rest as it comes.
        Piece piece{Got::too_long, pending_.substr(0, k_head)};
        pending_.clear();
        scanned_ = 0;
        skipping_ = true;
        return piece;
    }
    return std::nullopt;
}

}  // namespace tarnwick::arbiter
