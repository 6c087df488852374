#include "frames/arbiter.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <set>
#include <system_error>
#include <thread>

#include "substrate/text.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace tarnwick::arbiter {

namespace process_detail {
// A spawned arbiter, shared by its handle and its error reader: whoever
// reaps it does so under the mutex, so no signal ever reaches a reused id.
struct Process {
    std::mutex mutex;
    pid_t pid = 0;
    bool reaped = false;
    int status = 0;            // as waitpid gave it, once reaped
    bool out_of_memory = false;  // the engine said so on standard error
    bool errors_done = false;    // standard error has been read to its end
    std::condition_variable changed;

    void kill_and_reap() {
        std::lock_guard lock(mutex);
        if (reaped) return;
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
    }
    // After the child's standard error ended: waits for its exit without
    // reaping, then reaps it unless its handle did first.
    void reap_when_gone() {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(mutex);
        if (!reaped) {
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            reaped = true;
        }
        errors_done = true;
        changed.notify_all();
    }
    // Whether the arbiter died of a frame's memory: the engine's heap limit
    // stops the whole process with its fatal-error trap. Waits a moment for
    // its last words on standard error.
    bool died_of_memory() {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(2), [this] { return errors_done; });
        return out_of_memory || (reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGTRAP);
    }
};

}  // namespace process_detail
using process_detail::Process;

namespace {

constexpr auto k_alive_resets = std::chrono::seconds(60);
constexpr std::uint32_t k_most_restarts = 5;

std::string megabytes(std::size_t mb) { return std::to_string(mb) + " MB"; }
constexpr int k_connect_attempts = 50;
constexpr auto k_connect_pause = std::chrono::milliseconds(100);

std::string system_text(int code) { return std::error_code(code, std::generic_category()).message(); }

bool write_all(int fd, std::string_view bytes, int& error) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

long read_some(int fd, char* p, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        return static_cast<long>(got);
    }
}

struct Opened {
    int read_fd = -1;
    int write_fd = -1;
    int error_fd = -1;
    int log_fd = -1;  // the spawned arbiter's standard output: what frames print
    std::shared_ptr<Process> process;
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The spawned arbiter's channel: a Unix socket in a folder of its own that
// only this user may enter. Not the standard streams: every worker of the
// arbiter shares those, and no permission guards them, so frame code could
// read the daemon's lines and write its own. The arbiter alone may open the
// socket's path (a worker is granted no such path), it connects once, and
// the path is gone as soon as it has.
struct ChannelSocket {
    int listen_fd = -1;
    fs::path folder;
    fs::path path;

    ChannelSocket() = default;
    ChannelSocket(const ChannelSocket&) = delete;
    ChannelSocket& operator=(const ChannelSocket&) = delete;
    ~ChannelSocket() { remove(); }
    void remove() {
        if (listen_fd >= 0) ::close(listen_fd);
        listen_fd = -1;
        std::error_code ec;
        if (!path.empty()) fs::remove(path, ec);
        if (!folder.empty()) fs::remove(folder, ec);
        path.clear();
        folder.clear();
    }
};

// How long a started arbiter has to connect to its channel.
constexpr auto k_channel_wait = std::chrono::seconds(30);

Result<void> open_channel_socket(ChannelSocket& socket) {
    // A socket's path holds at most 107 bytes: a long TMPDIR gives way to /tmp.
    std::string base = "/tmp";
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/' && std::strlen(tmp) < 64) base = tmp;
    std::string pattern = base + "/tarnwick-arbiter-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return fail(ErrorKind::io, "making the arbiter's channel folder: " + system_text(errno));
    socket.folder = pattern;
    socket.path = socket.folder / "channel";
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    const std::string text = socket.path.string();
    if (text.size() >= sizeof at.sun_path) return fail(ErrorKind::io, "the arbiter's channel path is too long");
    std::memcpy(at.sun_path, text.c_str(), text.size() + 1);
    socket.listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket.listen_fd < 0) return fail(ErrorKind::io, "making the arbiter's channel: " + system_text(errno));
    if (::bind(socket.listen_fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(socket.listen_fd, 1) != 0)
        return fail(ErrorKind::io, "making the arbiter's channel: " + system_text(errno));
    return {};
}

// The arbiter's connection to its channel: the first one made by the
// process itself, within the wait. The path goes with the listener.
Result<int> take_channel(ChannelSocket& socket, pid_t pid) {
    const auto until = std::chrono::steady_clock::now() + k_channel_wait;
    while (std::chrono::steady_clock::now() < until) {
        pollfd ready{socket.listen_fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, 100);
        if (polled < 0 && errno != EINTR) return fail(ErrorKind::io, "waiting for the arbiter: " + system_text(errno));
        if (polled > 0) {
            const int fd = ::accept4(socket.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ucred peer{};
            socklen_t size = sizeof peer;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.pid == pid) {
                socket.remove();
                return fd;
            }
            ::close(fd);  // not the arbiter: only it may hold the channel
            continue;
        }
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return fail(ErrorKind::unavailable, "the arbiter stopped before it opened its channel");
    }
    return fail(ErrorKind::unavailable, "the arbiter did not open its channel in time");
}

// Starts the arbiter with standard input from /dev/null and both output
// streams read by the daemon, as logs alone; the channel comes after.
Result<Opened> spawn_deno(const fs::path& program, const std::vector<std::string>& arguments,
                          const fs::path& folder, const std::map<std::string, std::string>& environment) {
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nothing < 0) return fail(ErrorKind::io, "opening /dev/null: " + system_text(errno));
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(nothing);
        return fail(ErrorKind::io, "making a pipe: " + system_text(errno));
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(nothing), ::close(out[0]), ::close(out[1]);
        return fail(ErrorKind::io, "making a pipe: " + system_text(errno));
    }
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> lines;
    for (const auto& [name, value] : environment) lines.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& l : lines) envp.push_back(l.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, nothing, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    // SIGPIPE is ignored in the daemon, and a thread's mask may block
    // signals: the arbiter starts with the defaults and nothing blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const bool bare = program.string().find('/') == std::string::npos;
    const int spawned = bare ? ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data())
                             : ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(nothing), ::close(out[1]), ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]), ::close(err[0]);
        return fail(ErrorKind::io, "could not start " + program.string() + ": " + system_text(spawned));
    }
    auto process = std::make_shared<Process>();
    process->pid = pid;
    Opened opened;
    opened.error_fd = err[0];
    opened.log_fd = out[0];
    opened.process = std::move(process);
    return opened;
}

// Each line read from `fd` to its end, a line longer than the splitter
// takes cut and marked; then `fd` is closed.
template <class Each>
void each_line(int fd, Each each) {
    LineSplitter splitter;
    const auto read = [fd](char* p, std::size_t n) { return read_some(fd, p, n); };
    for (;;) {
        auto piece = splitter.next(read);
        if (piece.got == LineSplitter::Got::end) break;
        if (piece.got == LineSplitter::Got::too_long) piece.text += "…";
        each(piece.text);
    }
    ::close(fd);
}

// What frame code prints on the arbiter's standard output: logged, with
// its control characters shown, and nothing more.
void drain_prints(int fd, Console console) {
    each_line(fd, [&](const std::string& line) {
        console.frame_log("frame log: " + escape_controls(utf8_replace_bad_runs(line)));
    });
}

// Copies the arbiter's standard error to ours, line by line, to its very
// end: a full pipe would stall the arbiter and every frame in it.
void drain_errors(int fd, std::shared_ptr<Process> process, Console console) {
    each_line(fd, [&](const std::string& line) {
        if (line.find("JavaScript out of memory") != std::string::npos ||
            line.find("JavaScript heap out of memory") != std::string::npos) {
            std::lock_guard lock(process->mutex);
            process->out_of_memory = true;
        }
        // A frame writes here too: its control characters are shown, not
        // obeyed, so that it cannot move the cursor or retitle the terminal.
        console.error("arbiter: " + escape_controls(utf8_replace_bad_runs(line)));
    });
    process->reap_when_gone();
}

// Lines queued together go out in one write, up to this many bytes; a
// longer line is written on its own rather than copied.
constexpr std::size_t k_joined_write = std::size_t{256} << 10;

void write_lines(int fd, Sender queue) {
    std::string joined;
    for (;;) {
        auto lines = queue->take_all();
        if (lines.empty()) break;
        int error = 0;
        bool ok = true;
        for (std::size_t i = 0; ok && i < lines.size();) {
            if (lines[i].size() >= k_joined_write) {
                ok = write_all(fd, lines[i++], error);
                continue;
            }
            joined.clear();
            while (i < lines.size() && lines[i].size() < k_joined_write &&
                   joined.size() + lines[i].size() <= k_joined_write)
                joined += lines[i++];
            ok = write_all(fd, joined, error);
        }
        if (!ok) break;
    }
    queue->close();
    // The reader holds the same socket: the arbiter hears the end only once
    // this side is shut.
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

bool is_loopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

// One attempt: resolves the address and tries its addresses in turn.
Result<int> connect_once(const std::string& host, const std::string& port, std::string_view whole) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int looked = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (looked != 0 || found == nullptr) return fail(ErrorKind::unavailable, "could not resolve to any address");
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(found, &::freeaddrinfo);
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (!is_loopback(a->ai_addr))
            return fail(ErrorKind::forbidden, "the arbiter must run on this computer: " + std::string(whole) +
                                                  " is not a loopback address");
    }
    std::string last = "could not resolve to any address";
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = system_text(errno);
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            const int one = 1;
            (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        last = system_text(errno);
        ::close(fd);
    }
    return fail(ErrorKind::unavailable, last);
}

std::once_flag sigpipe_once;

// A second handle on the channel for the writing thread. A plain dup would
// drop close-on-exec, and any program the daemon starts afterwards would
// hold the channel open, so that the arbiter never sees the daemon go.
int dup_closed_on_exec(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// The hosted arbiter's channel: two pipes of 64 KiB each. The daemon writes
// into the first and reads the second; `far` gets the pump's ends.
Result<Opened> page_pipes(int far[2]) {
    constexpr int k_room = 64 * 1024;
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0) return fail(ErrorKind::io, "making a pipe: " + system_text(errno));
    if (::pipe2(up, O_CLOEXEC) != 0) {
        ::close(down[0]), ::close(down[1]);
        return fail(ErrorKind::io, "making a pipe: " + system_text(errno));
    }
    (void)::fcntl(down[1], F_SETPIPE_SZ, k_room);
    (void)::fcntl(up[1], F_SETPIPE_SZ, k_room);
    far[0] = down[0];
    far[1] = up[1];
    Opened opened;
    opened.write_fd = down[1];
    opened.read_fd = up[0];
    return opened;
}

}  // namespace

EnvLookup process_env() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

Timing Timing::real() {
    return Timing{[] { return std::chrono::steady_clock::now(); },
                  [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }};
}

Mode choose_mode(const EnvLookup& env) {
    if (auto hosted = env("TARNWICK1_ARBITER_HOSTED"); hosted && utf8_valid(*hosted)) return {ModeKind::page, {}};
    if (auto address = env("TARNWICK1_ARBITER_CONNECT")) return {ModeKind::connect, *address};
    return {};
}

fs::path deno(const EnvLookup& env, const std::optional<fs::path>& program_dir) {
    if (auto set = env("TARNWICK1_DENO")) return fs::path(*set);
    if (program_dir) {
        std::error_code ec;
        const fs::path beside = *program_dir / "deno";
        if (fs::is_regular_file(beside, ec)) return beside;
    }
    return "deno";
}

Result<fs::path> script_path(const EnvLookup& env, const std::vector<fs::path>& resources) {
    if (auto set = env("TARNWICK1_ARBITER")) return fs::path(*set);
    const auto canonical = [](const fs::path& p) -> Result<fs::path> {
        std::error_code ec;
        auto made = fs::canonical(p, ec);
        if (ec) return fail(ErrorKind::io, ec.message());
        return made;
    };
    for (const auto& dir : resources) {
        for (const char* name : {"arbiter.ts", "arbiter/arbiter.ts"}) {
            std::error_code ec;
            if (fs::exists(dir / name, ec)) return canonical(dir / name);
        }
    }
#ifdef TARNWICK_ARBITER_SOURCE
    {
        std::error_code ec;
        const fs::path developing = TARNWICK_ARBITER_SOURCE;
        if (fs::exists(developing, ec)) return canonical(developing);
    }
#endif
    return fail(ErrorKind::not_found, "arbiter.ts not found — set TARNWICK1_ARBITER to its path");
}

std::string plain_path(const fs::path& path) { return utf8_replace_bad_runs(path.native()); }
std::string code_key(const fs::path& path) { return plain_path(path); }

std::string file_url(const fs::path& path) {
    std::string text = plain_path(path);
    for (char& c : text)
        if (c == '\\') c = '/';
    std::string url = "file://";
    if (text.empty() || text.front() != '/') url += '/';
    for (char c : text) {
        switch (c) {
            case ' ': url += "%20"; break;
            case '#': url += "%23"; break;
            case '%': url += "%25"; break;
            case '?': url += "%3F"; break;
            default: url += c;
        }
    }
    return url;
}

std::vector<std::string> deno_arguments(const fs::path& config, const fs::path& script, const Confinement& confine,
                                        const fs::path& channel) {
    // Every worker's heap is bounded: one frame's memory stops the whole
    // arbiter, and the daemon then starts it again without that frame.
    std::vector<std::string> args{"run", "--quiet", "--no-prompt", "--unstable-worker-options",
                                  "--v8-flags=--max-old-space-size=" + std::to_string(k_frame_heap_mb), "--config",
                                  config.string(), "--allow-read"};
    if (!confine.deny_read.empty()) {
        std::string list;
        for (const auto& p : confine.deny_read) list += (list.empty() ? "" : ",") + p.string();
        args.push_back("--deny-read=" + list);
    }
    // Workers write through the daemon, never to the disk themselves; the
    // arbiter may open its channel's socket, which no worker is granted.
    args.emplace_back(channel.empty() ? std::string("--deny-write") : "--allow-write=" + channel.string());
    args.emplace_back("--allow-net");
    if (confine.http_port) {
        const std::string port = std::to_string(*confine.http_port);
        std::string list;
        for (const char* host : {"127.0.0.1", "localhost", "[::1]", "0.0.0.0", "[::]", "[::ffff:127.0.0.1]"})
            list += (list.empty() ? "" : ",") + std::string(host) + ":" + port;
        args.push_back("--deny-net=" + list);
    }
    for (const char* flag : {"--deny-env", "--deny-run", "--deny-ffi", "--deny-sys", "--no-remote", "--no-npm"})
        args.emplace_back(flag);
    args.push_back(script.string());
    if (!channel.empty()) args.push_back(channel.string());
    return args;
}

Result<int> connect_arbiter(std::string_view address, const Timing& timing) {
    std::string host(address), port;
    if (const auto colon = host.rfind(':'); colon != std::string::npos) {
        port = host.substr(colon + 1);
        host.resize(colon);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::string last;
    for (int attempt = 0; attempt < k_connect_attempts; ++attempt) {
        auto fd = connect_once(host, port, address);
        if (fd) return fd;
        if (fd.error().kind == ErrorKind::forbidden) return std::unexpected(fd.error());
        last = fd.error().message;
        timing.sleep(k_connect_pause);
    }
    return fail(ErrorKind::unavailable, "could not reach the arbiter at " + std::string(address) + ": " + last);
}

std::chrono::milliseconds request_timeout(const EnvLookup& env) {
    constexpr std::chrono::milliseconds fallback(30'000);
    const auto set = env("TARNWICK1_FRAME_TIMEOUT_MS");
    if (!set || !utf8_valid(*set)) return fallback;
    std::string_view digits = *set;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return fallback;
    std::uint64_t ms = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return fallback;
    constexpr auto most = static_cast<std::uint64_t>(std::chrono::milliseconds::max().count());
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ms, most)));
}

struct Arbiter::Child {
    std::shared_ptr<Process> process;  // none in connect mode
    std::string skey;
    std::chrono::steady_clock::time_point born;
    Sender sender;

    ~Child() {
        sender->close();
        if (process) process->kill_and_reap();
    }
};

Arbiter::Arbiter(Settings settings) : settings_(std::move(settings)) {}

Arbiter::~Arbiter() {
    std::unique_ptr<Child> last;
    {
        std::lock_guard lock(child_mutex_);
        last = std::move(child_);
    }
}

Result<std::shared_ptr<Arbiter>> Arbiter::spawn(Settings settings) {
    std::shared_ptr<Arbiter> record(new Arbiter(std::move(settings)));
    TRY(record->start_child());
    return record;
}

Result<Arbiter::Channel> Arbiter::start_child() {
    std::call_once(sigpipe_once, [] { ::signal(SIGPIPE, SIG_IGN); });
    const Mode mode = choose_mode(settings_.env);
    const bool page = mode.kind == ModeKind::page;
    fs::path core;
    if (!page) {
        const fs::path script = TRY(script_path(settings_.env, settings_.resources));
        const fs::path folder = script.has_parent_path() ? script.parent_path() : fs::path(".");
        core = folder / "framecore.ts";
    }
    const std::string skey = hail::random_hex(16);

    Opened opened;
    int page_ends[2] = {-1, -1};  // the pump's: the daemon's lines, the page's lines
    if (page) {
        if (!settings_.page) return fail(ErrorKind::unavailable, "the hosted arbiter needs the local web server");
        opened = TRY(page_pipes(page_ends));
    } else if (mode.kind == ModeKind::connect) {
        const int fd = TRY(connect_arbiter(mode.address, settings_.timing));
        opened.read_fd = fd;
        opened.write_fd = dup_closed_on_exec(fd);
        if (opened.write_fd < 0) {
            ::close(fd);
            return fail(ErrorKind::io, system_text(errno));
        }
    } else {
        const fs::path script = TRY(script_path(settings_.env, settings_.resources));
        const fs::path folder = script.has_parent_path() ? script.parent_path() : fs::path(".");
        ChannelSocket socket;
        TRY(open_channel_socket(socket));
        opened = TRY(spawn_deno(deno(settings_.env, settings_.program_dir),
                                deno_arguments(folder / "deno.json", script, settings_.confine, socket.path), folder,
                                settings_.environment));
        // Read from the start, so that neither stream fills while the
        // arbiter starts, and a failed start says why.
        std::thread(drain_errors, opened.error_fd, opened.process, settings_.console).detach();
        std::thread(drain_prints, opened.log_fd, settings_.console).detach();
        opened.error_fd = opened.log_fd = -1;
        auto taken = take_channel(socket, opened.process->pid);
        if (!taken) {
            opened.process->kill_and_reap();
            return std::unexpected(taken.error());
        }
        opened.read_fd = *taken;
        opened.write_fd = dup_closed_on_exec(*taken);
        if (opened.write_fd < 0) {
            close_fd(opened.read_fd);
            opened.process->kill_and_reap();
            return fail(ErrorKind::io, system_text(errno));
        }
    }
    auto child = std::make_unique<Child>();
    child->process = opened.process;
    child->skey = skey;
    child->sender = std::make_shared<LineQueue>();

    json hello = json::object();
    hello["type"] = "hello";
    hello["skey"] = skey;
    // The page loads the core the local server serves.
    hello["core_url"] = page ? std::string("/framecore.js") : file_url(core);
    hello["core_path"] = page ? std::string() : plain_path(core);
    int error = 0;
    if (!write_all(opened.write_fd, to_compact(hello) + "\n", error)) {
        close_fd(opened.read_fd), close_fd(opened.write_fd), close_fd(opened.error_fd);
        close_fd(page_ends[0]), close_fd(page_ends[1]);
        return fail(ErrorKind::io, system_text(error));  // the child's handle kills the process
    }
    if (page) settings_.page(page_ends[0], page_ends[1]);

    std::thread(write_lines, opened.write_fd, child->sender).detach();
    std::weak_ptr<Arbiter> weak = weak_from_this();
    ReaderSetup setup{skey, replies_, child->sender, settings_.host, settings_.console,
                      [weak] { return !weak.expired(); },
                      [weak](std::string_view code) {
                          if (auto record = weak.lock()) return record->instances_of(code);
                          return std::vector<std::string>{};
                      },
                      [weak] {
                          if (auto record = weak.lock()) record->note_end();
                      }};
    const int read_fd = opened.read_fd;
    std::thread([setup = std::move(setup), read_fd]() mutable {
        run_reader(std::move(setup), [read_fd](char* p, std::size_t n) { return read_some(read_fd, p, n); });
        ::close(read_fd);
    }).detach();
    if (opened.error_fd >= 0) std::thread(drain_errors, opened.error_fd, opened.process, settings_.console).detach();

    child->born = settings_.timing.now();
    Channel channel{child->sender, skey};
    std::unique_ptr<Child> replaced;
    {
        std::lock_guard lock(child_mutex_);
        replaced = std::exchange(child_, std::move(child));
    }
    return channel;  // `replaced` goes here, and its process with it
}

std::optional<Arbiter::Channel> Arbiter::live(bool reset_deaths) {
    std::lock_guard lock(child_mutex_);
    if (!child_ || !child_->sender->open()) return std::nullopt;
    if (reset_deaths && settings_.timing.now() - child_->born > k_alive_resets) {
        std::lock_guard count(deaths_mutex_);
        deaths_ = 0;
    }
    return Channel{child_->sender, child_->skey};
}

std::expected<Arbiter::Channel, std::string> Arbiter::channel() {
    if (auto alive = live(true)) return *alive;
    std::lock_guard one_restart(restart_mutex_);
    // Another caller may have restarted it while this one waited.
    if (auto alive = live(false)) return *alive;
    return restart();
}

std::expected<Arbiter::Channel, std::string> Arbiter::restart() {
    std::uint32_t n = 0;
    {
        std::lock_guard count(deaths_mutex_);
        n = ++deaths_;
    }
    std::shared_ptr<Process> dead;
    {
        std::lock_guard lock(child_mutex_);
        if (child_) dead = child_->process;
    }
    if (dead) {
        dead->kill_and_reap();
        judge(dead->died_of_memory(), n);
        std::lock_guard count(deaths_mutex_);
        n = deaths_;  // leaving a frame out starts the count again
    }
    if (n > k_most_restarts)
        return std::unexpected("the arbiter has died " + std::to_string(n) + " times in a row — not restarting it again");
    settings_.timing.sleep(std::chrono::milliseconds(200) * (1u << (n - 1)));
    settings_.console.error("arbiter: restarting (attempt " + std::to_string(n) + ")");
    auto started = start_child();
    if (!started) return std::unexpected(started.error().message);
    resend(*started);
    std::lock_guard lock(child_mutex_);
    if (!child_) return std::unexpected(std::string("the arbiter is not running"));
    return Channel{child_->sender, child_->skey};
}

void Arbiter::note_end() {
    std::lock_guard lock(busy_mutex_);
    died_busy_ = busy_;
}

// The frames that were starting, hooked or answering when the arbiter died
// are its suspects. Died of memory: the one whose call had run longest (the
// oldest id in flight) is left out at once, since a frame that fills its
// heap stops every other frame with it, and calls that came in meanwhile
// are no more than bystanders. Died otherwise: those that were suspects of
// the death before too, since they keep killing it.
void Arbiter::judge(bool of_memory, std::uint32_t deaths_in_a_row) {
    std::map<std::uint64_t, std::string> in_flight;
    std::set<std::string> suspects, before;
    {
        std::lock_guard lock(busy_mutex_);
        in_flight = std::exchange(died_busy_, {});
        for (const auto& [id, code] : in_flight) suspects.insert(code);
        before = std::exchange(last_suspects_, suspects);
    }
    std::vector<std::string> out;
    if (of_memory && !in_flight.empty()) out.push_back(in_flight.begin()->second);
    if (!of_memory && deaths_in_a_row >= 2)
        for (const std::string& code : suspects)
            if (before.contains(code)) out.push_back(code);
    for (const std::string& code : out)
        leave_out(code, of_memory ? "this frame's server half needed more memory than a frame may hold (" +
                                        megabytes(k_frame_heap_mb) + ") and stopped every frame with it; it is left "
                                        "out until it is reloaded"
                                  : "this frame's server half stopped the arbiter each time it ran; it is left out "
                                    "until it is reloaded");
    if (out.empty()) return;
    std::lock_guard count(deaths_mutex_);
    deaths_ = 1;
}

void Arbiter::leave_out(const std::string& code, std::string sentence) {
    // Left out, and kept in its instances' logs, before it is said: whoever
    // reads the line and asks, or reads those logs, finds it so.
    {
        std::lock_guard lock(left_out_mutex_);
        left_out_[code] = sentence;
    }
    for (const std::string& instance : instances_of(code)) settings_.host->keep_log(instance, sentence);
    settings_.console.error("arbiter: " + code + ": " + sentence);
}

std::optional<std::string> Arbiter::left_out(const fs::path& folder) const {
    std::lock_guard lock(left_out_mutex_);
    const auto found = left_out_.find(code_key(tidy(folder)));
    if (found == left_out_.end()) return std::nullopt;
    return found->second;
}

std::optional<int> Arbiter::pid() const {
    std::lock_guard lock(child_mutex_);
    if (!child_ || !child_->process) return std::nullopt;
    std::lock_guard reaping(child_->process->mutex);
    if (child_->process->reaped) return std::nullopt;
    return child_->process->pid;
}

void Arbiter::shutdown() {
    std::lock_guard lock(child_mutex_);
    if (!child_) return;
    json line = json::object();
    line["skey"] = child_->skey;
    line["type"] = "shutdown";
    (void)child_->sender->send(to_compact(line) + "\n");
}

Outcome Arbiter::call_once(json message) {
    auto channel = this->channel();
    if (!channel) return std::unexpected(channel.error());
    auto& [sender, skey] = *channel;
    const std::uint64_t id = next_id_.fetch_add(1);
    message["id"] = id;
    message["skey"] = skey;
    const auto code = message.find("code");
    const bool coded = code != message.end() && code->is_string();
    if (coded) {
        std::lock_guard lock(busy_mutex_);
        busy_[id] = code->get<std::string>();
    }
    const auto done = [&] {
        if (!coded) return;
        std::lock_guard lock(busy_mutex_);
        busy_.erase(id);
    };
    auto waiter = replies_->enter(id, sender.get());
    if (!sender->send(to_compact(message) + "\n")) {
        replies_->remove(id);
        done();
        return std::unexpected(std::string("the arbiter is not running"));
    }
    auto outcome = waiter->wait_for(request_timeout(settings_.env));
    done();
    if (!outcome) {
        replies_->remove(id);
        return std::unexpected(std::string("the frame did not answer in time"));
    }
    return std::move(*outcome);
}

Outcome Arbiter::call(json message) {
    auto first = call_once(message);
    if (first || (first.error() != "the arbiter stopped" && first.error() != "the arbiter is not running")) return first;
    // The restart may have left this very frame out.
    auto again = call_once(message);
    if (const auto code = message.find("code"); !again && code != message.end() && code->is_string())
        if (auto out = left_out(code->get<std::string>())) return std::unexpected(*out);
    return again;
}

void Arbiter::enter(std::string instance, fs::path folder) {
    std::lock_guard lock(instances_mutex_);
    instances_[std::move(instance)] = tidy(folder);
}

std::vector<std::string> Arbiter::instances_of(std::string_view code) const {
    std::vector<std::string> keys;
    std::lock_guard lock(instances_mutex_);
    for (const auto& [key, folder] : instances_)
        if (code_key(folder) == code) keys.push_back(key);
    return keys;
}

std::uint32_t Arbiter::deaths() const {
    std::lock_guard lock(deaths_mutex_);
    return deaths_;
}

}  // namespace tarnwick::arbiter
