/*
 * Passes closed signs from a stopping daemon to a child process as text lines, and publishes them
 * in that child. hand_off opens the log, spawns the program with a pipe as its input and writes
 * one line_of per sign; closing the pipe marks the end. In the child, run reads until that end,
 * parses with read_line, splits the signs over threads by chunk_of and waits for them up to a
 * limit. The threads share one reference-counted state, so they may outlast run.
 */
#include "daemon/signoff.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "daemon/child_env.hpp"
#include "substrate/publisher.hpp"
#include "util/encoding.hpp"
#include "util/env.hpp"

namespace tarnwick::signoff {

namespace fs = std::filesystem;

namespace {

// Closes its descriptor at the end of the scope, which covers the early returns of hand_off; -1
// means there is nothing to close.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Writes every byte, with SIGPIPE held back on this thread: a child that
// ended early must not end the daemon with it.
Result<void> write_all_to(int fd, std::string_view bytes) {
    sigset_t pipe_signal;
    sigset_t before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    Result<void> outcome;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            // Interrupted before any byte was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            outcome = std::unexpected(io_error("writing to the signoff child", errno));
            break;
        }
        // A pipe may take fewer bytes than offered; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // A write to a pipe without a reader leaves SIGPIPE pending on this thread. It has to be taken
    // off before the old mask returns, or it would be delivered at that moment. The zero timeout
    // makes the call return at once when nothing is pending.
    if (!outcome) {
        const timespec none{};
        while (sigtimedwait(&pipe_signal, nullptr, &none) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return outcome;
}

}  // namespace

std::string line_of(const hail::SignedPacket& sign) { return sign.address + " " + base64url_encode(sign.body); }

std::optional<hail::SignedPacket> read_line(std::string_view line) {
    // Splits at the first blank; a line without one is dropped.
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto payload = base64url_decode(line.substr(space + 1));
    if (!payload) return std::nullopt;
    auto sign = hail::SignedPacket::from_relay(line.substr(0, space), *payload);
    if (!sign) return std::nullopt;
    return std::move(*sign);
}

std::size_t chunk_of(std::size_t total) {
    // Rounds up: 17 signs give (17 + 15) / 16 = 2 per thread, hence 9 threads, the last with one
    // sign. A total of 0 gives 0, which is raised to 1.
    const std::size_t chunk = (total + k_most_threads - 1) / k_most_threads;
    return chunk == 0 ? 1 : chunk;
}

Result<void> hand_off(const fs::path& log, const std::vector<std::string>& relays,
                      const std::vector<hail::SignedPacket>& signs, const std::optional<fs::path>& program) {
    // Truncates the log of an earlier run, even when the start fails further down. The
    // close-on-exec flag is not carried over to the copies made as descriptors 1 and 2.
    Fd out{::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (out.fd < 0) return std::unexpected(io_error("opening " + log.string(), errno));
    if (!program) return fail(ErrorKind::io, "the path of this program cannot be found");

    std::vector<std::string> words = {program->string(), "signoff"};
    for (const auto& relay : relays) {
        words.emplace_back("--relay");
        words.push_back(relay);
    }
    // These pointers lead into the strings of words, so words must be complete before this loop
    // and stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // Never the vault key or the key passphrase: the child needs neither.
    std::vector<std::string> env_lines = daemon::environment_lines(daemon::child_environment());
    std::vector<char*> envp;
    for (auto& line : env_lines) envp.push_back(line.data());
    envp.push_back(nullptr);

    int pipe_fds[2];
    // Close-on-exec keeps the write end out of the child, and out of others spawned meanwhile; a
    // copy held there would keep the child's input from ever ending.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(io_error("making a pipe", errno));
    Fd read_end{pipe_fds[0]};
    Fd write_end{pipe_fds[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, read_end.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, out.fd, 2);
    // Nothing else of the daemon's: not its vault lock, not its sockets.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t child = 0;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (spawned != 0) return std::unexpected(io_error("starting " + words[0], spawned));
    ::close(std::exchange(read_end.fd, -1));

    std::string input;
    for (const auto& sign : signs) input += line_of(sign) + "\n";
    // The daemon's own read end is closed by now, so if the child dies the write fails instead of
    // blocking on a full pipe.
    return write_all_to(write_end.fd, input);
    // The pipe closes here; the child is let go, neither waited for nor stopped.
}

// Pushing starts only after the input has ended. Lines that do not parse are skipped and do not
// count in the total.
void run(const std::vector<std::string>& relays, std::istream& in, std::ostream& out, std::chrono::seconds give_up,
         std::function<void()> end) {
    std::vector<hail::SignedPacket> signs;
    std::string line;
    while (std::getline(in, line))
        if (auto sign = read_line(line)) signs.push_back(std::move(*sign));
    const std::size_t total = signs.size();

    // Held by run and by each thread. It has its own copy of the relays, since the caller's list
    // may be gone while a detached thread still pushes.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t running = 0;
        std::atomic<std::size_t> reached{0};
        std::vector<hail::SignedPacket> signs;
        std::shared_ptr<hail::Publisher> publisher;
        std::vector<std::string> relays;
    };
    auto shared = std::make_shared<Shared>();
    shared->signs = std::move(signs);
    shared->relays = relays;
    shared->publisher = std::make_shared<hail::Publisher>(relays);

    const std::size_t chunk = chunk_of(total);
    std::vector<std::thread> threads;
    for (std::size_t first = 0; first < total; first += chunk) {
        {
            std::lock_guard lock(shared->mutex);
            // Counted before the thread exists, so the wait below cannot see zero while a started
            // thread has yet to run.
            ++shared->running;
        }
        // The last share may be short: with 17 signs and a chunk of 2, first is 16 and last is 17.
        threads.emplace_back([shared, first, last = std::min(total, first + chunk)] {
            for (std::size_t i = first; i < last; ++i)
                if (shared->publisher->push_among(shared->relays, shared->signs[i], hail::NewerHeld::checked) > 0)
                    ++shared->reached;
            // Lowering the count under the mutex keeps the notification from falling between the
            // waiter's test and its sleep.
            std::lock_guard lock(shared->mutex);
            --shared->running;
            shared->changed.notify_all();
        });
    }
    std::unique_lock lock(shared->mutex);
    // Gives the predicate's final value, so threads that finish right at the limit still count as
    // finished. With no signs it returns at once.
    const bool finished = shared->changed.wait_for(lock, give_up, [&] { return shared->running == 0; });
    lock.unlock();
    if (!finished) {
        out << "signoff: gave up after " << give_up.count() << "s\n" << std::flush;
        // Whatever still pushes holds its own share of the state.
        for (auto& t : threads) t.detach();
        if (end) end();
        return;
    }
    for (auto& t : threads) t.join();
    out << "signoff: " << shared->reached.load() << " of " << total << " closed sign(s) reached a relay\n"
        << std::flush;
}

}  // namespace tarnwick::signoff
