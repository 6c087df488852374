#include "daemon/frames/logs.hpp"

namespace tarnwick::daemon {

void FrameLogs::keep(std::string_view frame, std::string_view line) {
    std::lock_guard lock(mutex_);
    auto it = rings_.find(frame);
    if (it == rings_.end()) it = rings_.emplace(std::string(frame), std::deque<std::string>{}).first;
    auto& ring = it->second;
    if (!ring.empty() && ring.back() == line) return;
    if (ring.size() >= k_lines) ring.pop_front();
    ring.emplace_back(line);
}

std::vector<std::string> FrameLogs::lines(std::string_view frame) const {
    std::lock_guard lock(mutex_);
    const auto it = rings_.find(frame);
    if (it == rings_.end()) return {};
    return {it->second.begin(), it->second.end()};
}

void FrameLogs::forget(std::string_view frame) {
    std::lock_guard lock(mutex_);
    if (const auto it = rings_.find(frame); it != rings_.end()) rings_.erase(it);
}

void FrameHost::keep_log(std::string_view frame, std::string_view line) { logs_->keep(frame, line); }

void FrameHost::forget_log(std::string_view frame) { logs_->forget(frame); }

}  // namespace tarnwick::daemon
