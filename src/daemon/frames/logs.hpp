#pragma once
// The frame logs: the last 200 lines of every frame instance, in memory
// only, for the owner's view of a session. Lines come from the arbiter's
// reader (a backend's "log" lines and the worker errors no call claims)
// and from the errors a frame's page reports.
//
// Any thread. One mutex, held for one operation and never across a wait;
// nothing blocks and nothing fails. Lines of one instance are kept in the
// order `keep` is called.

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "frames/reader.hpp"

namespace tarnwick::daemon {

class FrameLogs {
public:
    // How many lines one instance keeps; older ones are dropped.
    static constexpr std::size_t k_lines = 200;

    // Appends the line to the instance's ring, made when there is none
    // (whether or not the instance runs). A line equal byte for byte to
    // the newest one is not kept again.
    void keep(std::string_view frame, std::string_view line);
    // The instance's lines, oldest first; none for an unknown instance.
    std::vector<std::string> lines(std::string_view frame) const;
    // Drops the instance's ring; an unknown instance is skipped.
    void forget(std::string_view frame);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<std::string>, std::less<>> rings_;
};

// The daemon's side of the arbiter's reader: a backend's log lines go to
// the frame logs, and a reloaded instance's are forgotten; everything else
// answers as a daemon serving no space.
class FrameHost : public arbiter::Host {
public:
    explicit FrameHost(std::shared_ptr<FrameLogs> logs) : logs_(std::move(logs)) {}
    void keep_log(std::string_view frame, std::string_view line) override;
    void forget_log(std::string_view frame) override;

private:
    std::shared_ptr<FrameLogs> logs_;
};

}  // namespace tarnwick::daemon
