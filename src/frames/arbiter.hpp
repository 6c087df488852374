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
// A hosted arbiter (a page of the local server) has no process: the
// channel runs through two pipes whose far ends the page's pump holds.
//
// The spawned arbiter is confined: its environment is the one the caller
// gives (the daemon's, less the secrets), it may write nothing, it may not
// read the files the confinement names, and it may not reach the daemon's
// own HTTP port. Its channel is a Unix socket that it alone opens, once;
// its standard input is /dev/null and its standard output and error are
// logged, since every worker shares them.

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
#include <set>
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

// The instance message.
json instance_msg(std::string_view instance, const std::filesystem::path& folder, bool on, std::string_view skey);
// The folder's spelling without doubled or trailing separators, so that two
// spellings of one folder compare equal.
std::filesystem::path tidy(const std::filesystem::path& folder);
// The first link under `folder` (not followed into) that resolves outside
// it, or none.
std::optional<std::filesystem::path> link_leading_out(const std::filesystem::path& folder);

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

// The most heap a worker of the spawned arbiter may hold, in megabytes
// (the engine's limit on each worker's old space).
inline constexpr std::size_t k_frame_heap_mb = 512;

// The Deno command line after the program's name. With a channel, the
// socket's path is the script's one argument and the one path the arbiter
// may write (open); without one, it may write nothing.
std::vector<std::string> deno_arguments(const std::filesystem::path& config, const std::filesystem::path& script,
                                        const Confinement& confine, const std::filesystem::path& channel = {});

// A TCP connection to an arbiter on this computer, as an open socket: up to
// 50 attempts 100 ms apart. Addresses that are not loopback are refused at
// once, since the channel carries frames' data and named keys in clear.
Result<int> connect_arbiter(std::string_view address, const Timing& timing);

// TARNWICK1_FRAME_TIMEOUT_MS as whole milliseconds (an optional "+", then
// digits, fitting 64 bits), else 30 s. Read anew on every call.
std::chrono::milliseconds request_timeout(const EnvLookup& env);

// Starts the hosted arbiter's pump on the far ends of the channel's two
// pipes, taken over: `to_page` is read for the daemon's lines, `from_page`
// written with the page's.
using PagePump = std::function<void(int to_page, int from_page)>;

struct Settings {
    // The spawned arbiter's whole environment.
    std::map<std::string, std::string> environment;
    // Where the script is looked for, and the program's own folder.
    std::vector<std::filesystem::path> resources;
    std::optional<std::filesystem::path> program_dir;
    Confinement confine;
    // Where a hosted arbiter's page is joined to the channel; empty where no
    // local server serves the page.
    PagePump page;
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

    // One HTTP-shaped request to the backend of a running instance. A
    // status other than 200 is a reply too. When the worker goes quiet and
    // this request claims the restart, the worker is started again before
    // the time-out error is given. Blocks up to the request time-out and a
    // start's.
    Outcome request(const std::string& instance, std::string_view method, std::string_view path, const json& peer,
                    std::string_view body);
    // The link card the backend gives a page: its JSON object, or none.
    std::optional<json> card(const std::string& instance, std::string_view path);

    // Instances and the code folders they run on; the reader routes a
    // worker's unclaimed errors to their logs. The session code enters an
    // instance once `start_frame` has succeeded for its folder.
    void enter(std::string instance, std::filesystem::path folder);
    std::vector<std::string> instances_of(std::string_view code) const;

    // Code folders and their workers (frames/instances.cpp). Folders are
    // compared component by component; instance keys as exact texts.
    //
    // The start message without `id` and `skey`. A pinned folder whose
    // files no longer give its pin, and a folder or served root holding a
    // link that leads outside it, are refused.
    std::expected<json, std::string> start_msg(const std::filesystem::path& folder) const;
    // Starts (or replaces) the folder's worker and tells it again of its
    // told instances. Blocks up to the request time-out, twice at most.
    std::expected<void, std::string> start_code(const std::filesystem::path& folder);
    // Pins the folder when a fingerprint is given, then starts it unless a
    // worker already runs it.
    std::expected<void, std::string> start_frame(const std::filesystem::path& folder,
                                                 const std::optional<std::string>& approved);
    // Queues an instance message; a channel that cannot be had or a failed
    // send is not reported.
    void say(const std::string& instance, const std::filesystem::path& folder, bool on);
    // Tells the worker, once, that a running instance is on.
    void wake(const std::string& instance);
    // Starts a running instance's worker again, its log lines forgotten.
    std::expected<void, std::string> reload_frame(const std::string& instance);
    // Forgets the instance; tells the worker it is off, or stops the
    // worker (and drops the pin) when it was the folder's last.
    void stop_frame(const std::string& instance);
    // The told instances still running, with their folders; on `folder`
    // only when one is given.
    std::vector<std::pair<std::string, std::filesystem::path>> told_of(
        const std::optional<std::filesystem::path>& folder) const;
    bool is_running(std::string_view instance) const;
    bool code_running(const std::filesystem::path& folder) const;
    std::size_t running() const;
    // Whether a request to the folder that began at `since` may restart
    // its worker: no when another restart was claimed after it began.
    bool claim_restart(const std::filesystem::path& folder, std::chrono::steady_clock::time_point since);

    std::uint32_t deaths() const;
    // The sentence a code folder left out of the arbiter answers (it stopped
    // the arbiter with its memory, or each time it ran, or its start or
    // stop did not finish in time), or none. Left out until it is reloaded.
    std::optional<std::string> left_out(const std::filesystem::path& folder) const;

private:
    struct Child;
    explicit Arbiter(Settings settings);
    std::expected<Channel, std::string> restart();
    // After a restart: the start lines of every running folder and the
    // instance lines of every told instance, queued unawaited.
    void resend(const Channel& channel);
    std::optional<Channel> live(bool reset_deaths);
    // The channel of the arbiter that ran until now ended: the code folders
    // with a call in flight then are its suspects.
    void note_end();
    // After a death: which suspects to leave out of the next start.
    void judge(bool of_memory, std::uint32_t deaths_in_a_row);
    void leave_out(const std::string& code, std::string sentence);
    // Queues the stop of the folder's worker.
    void stop_worker(const std::filesystem::path& folder);
    // A line whose answer no caller waits for (an instance's start or stop
    // hook, a start resent after a restart) is waited for up to the request
    // time-out on a thread of its own: a frame whose hook or loading never
    // ends is left out and its worker stopped; its error goes to its log.
    void await_line(std::uint64_t id, std::shared_ptr<Waiter> waiter, std::string instance, std::string code,
                    std::string what);
    void line_done(std::uint64_t id, const std::optional<Outcome>& outcome, const std::string& instance,
                   const std::string& code, const std::string& what);

    const Settings settings_;
    mutable std::mutex child_mutex_;
    std::unique_ptr<Child> child_;
    std::mutex restart_mutex_;
    const std::shared_ptr<Replies> replies_ = std::make_shared<Replies>();
    mutable std::mutex instances_mutex_;
    std::map<std::string, std::filesystem::path> instances_;  // folders in `tidy` form, as the maps below
    mutable std::mutex told_mutex_;
    std::set<std::string, std::less<>> told_;
    mutable std::mutex pins_mutex_;
    std::map<std::filesystem::path, std::string> pins_;
    std::mutex restarts_mutex_;
    std::map<std::filesystem::path, std::chrono::steady_clock::time_point> restarts_;
    std::atomic<std::uint64_t> next_id_{1};
    mutable std::mutex deaths_mutex_;
    std::uint32_t deaths_ = 0;
    // Calls in flight (start, request, hook): their id and code folder.
    mutable std::mutex busy_mutex_;
    std::map<std::uint64_t, std::string> busy_;
    std::map<std::uint64_t, std::string> died_busy_;  // in flight when the last channel ended
    std::set<std::string> last_suspects_;  // of the death before that one
    mutable std::mutex left_out_mutex_;
    std::map<std::string, std::string, std::less<>> left_out_;  // code -> its sentence
};

}  // namespace tarnwick::arbiter
