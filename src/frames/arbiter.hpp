#pragma once
// The daemon's handle on the frame arbiter: the Deno process (or an arbiter
// reached over TCP on this computer) in which the server halves of frames
// run as workers. It starts the arbiter, writes the hello, keeps the line
// queue that every caller writes into, restarts a dead arbiter on demand
// with growing waits, and says goodbye at shutdown.
//
// Threads, not the async runtime. Each started arbiter has a writer thread,
// a reader thread (frames/reader.hpp) and, when spawned, an error reader;
// they run detached, end with their streams and hold the record only
// weakly. `channel` may block for a restart's wait and start; `call` blocks
// its caller (a door-pool or blocking-pool thread) up to the request
// time-out. The record's mutexes are each held for one look or one swap,
// never across a start, a wait or a sleep; restarts are serialised by one
// lock of their own, so that one death counts once.
//
// The spawned arbiter is confined: its environment is the one the caller
// gives (the daemon's, less the secrets), it may write nothing, it may not
// read the files the confinement names, and it may not reach the daemon's
// own HTTP port.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frames/channel.hpp"
#include "frames/reader.hpp"
#include "frames/replies.hpp"
#include "util/json_fwd.hpp"
#include "util/result.hpp"

namespace tarnwick::arbiter {

// Looks up one environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

// The clock and the sleeper of the restart waits, injectable for tests.
struct Timing {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
    static Timing real();
};

enum class ModeKind { spawn, connect, page };
struct Mode {
    ModeKind kind = ModeKind::spawn;
    std::string address;  // connect: host and port
};

// TARNWICK1_ARBITER_HOSTED (any UTF-8 value, empty too) picks the page,
// else TARNWICK1_ARBITER_CONNECT the TCP arbiter, else the child process.
Mode choose_mode(const EnvLookup& env);

// TARNWICK1_DENO unchanged; else `deno` beside the program when it is a
// regular file; else the bare name, looked up on the search path.
std::filesystem::path deno(const EnvLookup& env, const std::optional<std::filesystem::path>& program_dir);

// TARNWICK1_ARBITER unchanged; else the first `arbiter.ts` or
// `arbiter/arbiter.ts` in the resource folders, made canonical; else the
// source tree's arbiter/arbiter.ts; else "arbiter.ts not found — set
// TARNWICK1_ARBITER to its path".
Result<std::filesystem::path> script_path(const EnvLookup& env, const std::vector<std::filesystem::path>& resources);

// The path's text with every bad UTF-8 sequence as U+FFFD.
std::string plain_path(const std::filesystem::path& path);
// A code folder's text form in the arbiter's messages.
std::string code_key(const std::filesystem::path& path);
// "file://" + the plain path, "/" between when it does not begin with one,
// space, "#", "%" and "?" escaped.
std::string file_url(const std::filesystem::path& path);

// What the spawned arbiter may not touch.
struct Confinement {
    // Files and folders it may not read: the profile's vault files, the
    // control socket, the LAN key and the credentials folder.
    std::vector<std::filesystem::path> deny_read;
    // The daemon's own HTTP port, denied under every loopback name.
    std::optional<std::uint16_t> http_port;
};

// The Deno command line after the program's name.
std::vector<std::string> deno_arguments(const std::filesystem::path& config, const std::filesystem::path& script,
                                        const Confinement& confine);

// A TCP connection to an arbiter on this computer, as an open socket: up to
// 50 attempts 100 ms apart. Addresses that are not loopback are refused at
// once, since the channel carries frames' data and named keys in clear.
Result<int> connect_arbiter(std::string_view address, const Timing& timing);

// TARNWICK1_FRAME_TIMEOUT_MS as whole milliseconds (an optional "+", then
// digits, fitting 64 bits), else 30 s. Read anew on every call.
std::chrono::milliseconds request_timeout(const EnvLookup& env);

struct Settings {
    // The spawned arbiter's whole environment.
    std::map<std::string, std::string> environment;
    // Where the script is looked for, and the program's own folder.
    std::vector<std::filesystem::path> resources;
    std::optional<std::filesystem::path> program_dir;
    Confinement confine;
    std::shared_ptr<Host> host = std::make_shared<Host>();
    Console console = Console::standard();
    Timing timing = Timing::real();
    EnvLookup env = process_env();
};

class Arbiter : public std::enable_shared_from_this<Arbiter> {
public:
    using Channel = std::pair<Sender, std::string>;  // the line sender and the channel key

    // A new record whose first arbiter has started, or that start's error.
    static Result<std::shared_ptr<Arbiter>> spawn(Settings settings);
    ~Arbiter();
    Arbiter(const Arbiter&) = delete;
    Arbiter& operator=(const Arbiter&) = delete;

    // Starts an arbiter in the mode the environment picks and puts it in
    // the slot, replacing (and killing) the one there.
    Result<Channel> start_child();
    // The current arbiter's sender and key, restarting a dead one first.
    std::expected<Channel, std::string> channel();
    // The spawned arbiter's process id; none before, after its reaping and
    // in connect mode.
    std::optional<int> pid() const;
    // Queues the goodbye when an arbiter was started.
    void shutdown();

    // Sends a message (an object without `id` and `skey`) and waits up to
    // the request time-out for its answer.
    Outcome call_once(json message);
    // The same, once more when the arbiter had stopped or was not running.
    Outcome call(json message);

    // Instances and the code folders they run on; the reader routes a
    // worker's unclaimed errors to their logs.
    void enter(std::string instance, std::filesystem::path folder);
    std::vector<std::string> instances_of(std::string_view code) const;

    std::uint32_t deaths() const;

private:
    struct Child;
    explicit Arbiter(Settings settings);
    std::expected<Channel, std::string> restart();
    std::optional<Channel> live(bool reset_deaths);

    const Settings settings_;
    mutable std::mutex child_mutex_;
    std::unique_ptr<Child> child_;
    std::mutex restart_mutex_;
    const std::shared_ptr<Replies> replies_ = std::make_shared<Replies>();
    mutable std::mutex instances_mutex_;
    std::map<std::string, std::filesystem::path> instances_;
    std::atomic<std::uint64_t> next_id_{1};
    mutable std::mutex deaths_mutex_;
    std::uint32_t deaths_ = 0;
};

}  // namespace tarnwick::arbiter
