#pragma once
// A size-limited tmpfs at a folder while the value lives, in a mount
// namespace of this thread's own: this thread and the programs it spawns
// meanwhile see it (so a program whose data root is there measures a
// volume of that size), while the machine and this process's other
// threads keep the folder as it was. The namespace's mounts are private,
// so nothing mounted here shows outside it, and the tmpfs goes with the
// value (or with the process).
//
// Test thread only, like `InsideNetns`; needs the right to make mount
// namespaces (root, as the tests run).

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace tarnwick::testing {

class SmallVolume {
public:
    SmallVolume(const std::filesystem::path& at, std::uint64_t bytes) : at_(at) {
        home_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        here_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (home_ < 0 || here_ < 0) {
            refused("this thread's mount namespace cannot be read", errno);
            return;
        }
        // The thread's own root and working folder first: a mount
        // namespace cannot be left or entered by a thread that shares them.
        if (::unshare(CLONE_FS | CLONE_NEWNS) != 0) {
            refused("no mount namespace of its own", errno);
            return;
        }
        entered_ = true;
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            refused("the mounts cannot be made private", errno);
            return;
        }
        std::error_code ec;
        std::filesystem::create_directories(at, ec);
        const std::string size = "size=" + std::to_string(bytes);
        if (::mount("tarnwick-small", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0) {
            refused("no tmpfs of " + std::to_string(bytes) + " bytes", errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallVolume() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
        // Never left running elsewhere: the rest of the test program would
        // see a folder that is not there.
        if (entered_ && (::setns(home_, CLONE_NEWNS) != 0 || ::fchdir(here_) != 0)) std::abort();
        if (home_ >= 0) ::close(home_);
        if (here_ >= 0) ::close(here_);
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    // Why there is no such volume, as a skip says it ("this machine: ..."),
    // or empty when it is mounted.
    const std::string& missing() const { return missing_; }

private:
    void refused(const std::string& what, int error) {
        missing_ = "this machine: " + what + " (" + std::strerror(error) + ")";
    }

    std::filesystem::path at_;
    int home_ = -1;
    int here_ = -1;
    bool entered_ = false;
    bool mounted_ = false;
    std::string missing_;
};

}  // namespace tarnwick::testing
