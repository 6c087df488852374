#pragma once
// This thread inside a network namespace (by its name under /run/netns)
// while the value lives: a process spawned or a socket made meanwhile
// belongs there (a network namespace is a thread's).

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tarnwick::testing {

class InsideNetns {
public:
    explicit InsideNetns(const std::string& ns) {
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int there = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = home_ >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0;
        if (there >= 0) ::close(there);
    }
    ~InsideNetns() {
        if (entered_ && ::setns(home_, CLONE_NEWNET) != 0) std::abort();  // never run on elsewhere
        if (home_ >= 0) ::close(home_);
    }
    InsideNetns(const InsideNetns&) = delete;
    InsideNetns& operator=(const InsideNetns&) = delete;
    bool entered() const { return entered_; }

private:
    int home_ = -1;
    bool entered_ = false;
};

}  // namespace tarnwick::testing
