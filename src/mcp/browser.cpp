/*
 * Runs a headless Chromium-family browser on a link and reports whether the page drew, what its
 * sign element says and which errors its frames raised. The parent talks to the child over two
 * pipes in NUL-terminated JSON: a reader thread splits the bytes into messages and queues them,
 * while the calling thread sends commands and waits for the answer with the matching id. Events
 * that arrive during such a wait are set aside, and the main loop works through them later in
 * arrival order. When a sign-in callback is given, a delegation is stored in the browser before
 * the link opens. Teardown follows the reverse order of declaration: the browser ends, the reader
 * is joined, the pipes close and the profile folder goes last.
 */
#include "mcp/browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "substrate/delegation.hpp"
#include "substrate/keys.hpp"
#include "util/utf8.hpp"

namespace tarnwick::browser {
namespace {

// Evaluates to a JSON string, not an object, so the answer has to be parsed a second time. `drew`
// turns true once the body carries a non-empty `loaded` data attribute. `sign` joins the first two
// non-empty lines of the `sign` element, so "Closed\n\nAsk the owner\nBye" reads "Closed — Ask the
// owner"; with no such element it is empty.
constexpr std::string_view k_watch =
    "JSON.stringify({drew: !!document.body?.dataset.loaded, sign: document.getElementById('sign')?.innerText?.trim()"
    ".split('\\n').filter(Boolean).slice(0, 2).join(' — ') ?? ''})";

// Tried in this order, and the first one that is a regular file wins.
constexpr const char* k_fixed[] = {
    "/usr/bin/google-chrome",
    "/usr/bin/google-chrome-stable",
    "/usr/bin/chromium-browser",
    "/usr/bin/chromium",
    "/snap/bin/chromium",
    "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
    "/Applications/Chromium.app/Contents/MacOS/Chromium",
    "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
    "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser",
};

// The viewer's own key store makes the browser's key on first use; the
// visitor's delegation goes where it keeps the one a claim hands back
// (device.js: database "tarnwick.device", store "self", name "delegation").
constexpr std::string_view k_browser_did =
    "import('/v/device.js').then((device) => device.identity()).then((me) => me.did)";
// The delegation's JSON goes between this head and the tail to form one script. Its promise
// resolves on the transaction's completion, not on the put, so an awaited evaluation returns once
// the record is committed.
constexpr std::string_view k_keep_head =
    "new Promise((resolve, reject) => { const asked = indexedDB.open('tarnwick.device', 1);"
    " asked.onupgradeneeded = () => asked.result.createObjectStore('self');"
    " asked.onerror = () => reject(asked.error);"
    " asked.onsuccess = () => { const db = asked.result; const kept = db.transaction('self', 'readwrite');"
    " kept.objectStore('self').put(";
constexpr std::string_view k_keep_tail =
    ", 'delegation'); kept.oncomplete = () => { db.close(); resolve(true); };"
    " kept.onerror = () => { db.close(); reject(kept.error); }; }; })";
constexpr std::string_view k_no_sign_in = "the browser could not sign in: ";

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// Lookups can be chained without checks: a missing key or a non-object gives a shared null, and a
// lookup in null gives null again. The result refers into `value`, so `value` must outlive it;
// never keep the result of a lookup in a temporary.
const json& at(const json& value, std::string_view key) {
    static const json none;
    if (!value.is_object()) return none;
    const auto it = value.find(key);
    return it == value.end() ? none : *it;
}

std::string text(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// Sole owner of a descriptor, hence not copyable: two copies would close the same number twice.
// reset() may be called early and again, because the -1 it leaves marks nothing to close.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// The browser process, closed, killed and reaped however the check ends.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Asks the browser to close, polls for its exit during the grace period, then kills it and
    // waits for the kill to take effect. Every path leaves pid_ at -1, so the destructor's second
    // call does nothing and a pid the system has reused is never signalled. Without a pipe there
    // is no request to close, but the grace period still runs.
    void end(Pipe* pipe) {
        if (pid_ <= 0) return;
        // A plain send, since an answer may never come from a browser that is going away; a failed
        // write is ignored because the kill below covers it.
        if (pipe) (void)pipe->send("Browser.close", json::object());
        const auto until = std::chrono::steady_clock::now() + k_close_grace;
        for (;;) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            // An error other than EINTR, such as ECHILD, means there is no child left to wait for,
            // so it counts as ended.
            if (done == pid_ || (done < 0 && errno != EINTR)) {
                pid_ = -1;
                return;
            }
            if (std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(k_close_poll);
        }
        (void)::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    ~Child() { end(nullptr); }

private:
    pid_t pid_;
};

// Returns the new folder, or an empty path with the reason in `error`.
std::filesystem::path make_profile(std::string& error) {
    std::error_code ec;
    const std::filesystem::path temporary = std::filesystem::temp_directory_path(ec);
    if (ec) {
        error = ec.message();
        return {};
    }
    // A private folder of a name nobody can guess or take first: the look's
    // link, with its key, ends up in what the browser keeps.
    std::string pattern = (temporary / (std::string(k_profile_prefix) + "XXXXXX")).string();
    // mkdtemp writes the chosen name over the X characters in place, so `pattern` holds the real
    // path afterwards. The folder is created with access for its owner alone.
    if (!::mkdtemp(pattern.data())) {
        error = errno_text(errno);
        return {};
    }
    return pattern;
}

}  // namespace

// Looks in both cache places for folders named "chromium-…", and one level below each for a known
// executable. The greatest path wins, so of chromium-1100 and chromium-1200 the second is returned
// whatever order the directory lists them in.
std::optional<std::filesystem::path> playwright_build(const std::filesystem::path& home) {
    std::optional<std::filesystem::path> best;
    for (const char* cache : {".cache/ms-playwright", "Library/Caches/ms-playwright"}) {
        // A cache folder that does not exist sets `ec`, which ends the loop before its first
        // round; it is not reported as an error.
        std::error_code ec;
        for (std::filesystem::directory_iterator builds(home / cache, ec), end; !ec && builds != end;
             builds.increment(ec)) {
            if (!builds->path().filename().string().starts_with("chromium-")) continue;
            std::error_code inner;
            for (std::filesystem::directory_iterator entries(builds->path(), inner), stop; !inner && entries != stop;
                 entries.increment(inner)) {
                for (const char* candidate : {"chrome", "Chromium.app/Contents/MacOS/Chromium"}) {
                    const std::filesystem::path path = entries->path() / candidate;
                    // Paths compare component by component.
                    if (is_file(path) && (!best || path > *best)) best = path;
                }
            }
        }
    }
    return best;
}

// A set CHROME is final: when it names no file the answer is none, and no other browser is tried.
// Otherwise the fixed paths come first and Playwright's builds last.
std::optional<std::filesystem::path> find() {
    if (const char* chrome = std::getenv("CHROME")) {
        if (is_file(chrome)) return std::filesystem::path(chrome);
        return std::nullopt;
    }
    for (const char* path : k_fixed)
        if (is_file(path)) return std::filesystem::path(path);
    const char* home = std::getenv("HOME");
    return playwright_build(home ? std::filesystem::path(home) : std::filesystem::path());
}

// Reads need not line up with messages, so an unfinished tail stays in piece_ for the next call.
// Fed `{"id":1}`, a NUL and `{"me`, it returns one message and keeps `{"me`.
std::vector<json> Splitter::feed(std::string_view bytes) {
    std::vector<json> out;
    while (!bytes.empty()) {
        const std::size_t nul = bytes.find('\0');
        const std::string_view part = bytes.substr(0, nul);
        if (!skipping_) {
            // Checked before appending, so piece_ never grows past the limit. An overlong message
            // is dropped whole: skipping_ discards the rest of it, across calls if need be, until
            // its NUL arrives.
            if (piece_.size() + part.size() > k_longest_message) {
                piece_.clear();
                skipping_ = true;
            } else {
                piece_.append(part);
            }
        }
        if (nul == std::string_view::npos) break;
        if (!skipping_) {
            // A piece that does not parse, an empty one included, is dropped without a word and
            // reading goes on with the next.
            if (auto parsed = parse_json(piece_)) out.push_back(std::move(*parsed));
        }
        piece_.clear();
        skipping_ = false;
        bytes.remove_prefix(nul + 1);
    }
    return out;
}

void Channel::put(json message) {
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
    }
    // Notified after the lock is released, so that a woken taker does not at once block on the
    // mutex.
    ready_.notify_all();
}

// Closing does not discard anything: messages already queued can still be taken, and a waiting
// take() wakes up at once instead of sitting out its deadline.
void Channel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

std::optional<json> Channel::take(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wake-ups and messages put before the wait began. Emptiness is
    // tested again below because the wait also ends on a close or at the deadline; a closed
    // channel hands out what it holds before it returns none.
    ready_.wait_until(lock, until, [this] { return closed_ || !messages_.empty(); });
    if (messages_.empty()) return std::nullopt;
    json out = std::move(messages_.front());
    messages_.pop_front();
    return out;
}

// Never waits; it empties the queue in one step under the lock and keeps the arrival order.
std::vector<json> Channel::drain() {
    std::lock_guard lock(mutex_);
    std::vector<json> out(std::make_move_iterator(messages_.begin()), std::make_move_iterator(messages_.end()));
    messages_.clear();
    return out;
}

// Returns the id the answer will carry, without waiting for that answer. With a session the
// command goes to that attached target, without one to the browser itself.
std::expected<std::uint64_t, std::string> Pipe::send(std::string_view method, const json& params,
                                                     std::optional<std::string_view> session) {
    const std::uint64_t id = ++counter_;
    json message{{"id", id}, {"method", method}, {"params", params}};
    if (session) message["sessionId"] = *session;
    std::string bytes = to_compact(message);
    // The NUL ends the message for the browser; without it the command would stay unread.
    bytes.push_back('\0');
    std::string_view left = bytes;
    // A pipe may accept part of a long message, so the loop writes on from where the last write
    // stopped. A browser that has gone shows up as EPIPE, which needs SIGPIPE ignored, as open()
    // arranges; otherwise the signal would end the process here.
    while (!left.empty()) {
        const ssize_t n = ::write(writer_, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected("the browser stopped listening: " + errno_text(n < 0 ? errno : EPIPE));
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    return id;
}

// Takes messages until one has this command's id and puts all others into aside_, so events that
// arrive in between are kept for the main loop. An answer in which the browser refuses the command
// is also returned as a value; a caller who cares must look for its "error" member.
std::expected<json, std::string> Pipe::call(std::string_view method, const json& params,
                                            std::optional<std::string_view> session) {
    const std::uint64_t id = TRY(send(method, params, session));
    // One deadline for the whole wait: a stream of events does not extend it.
    const auto until = std::chrono::steady_clock::now() + k_call_time_out;
    while (auto message = channel_.take(until)) {
        const json& got = at(*message, "id");
        if (got.is_number_unsigned() && got.get<std::uint64_t>() == id) return std::move(*message);
        aside_.push_back(std::move(*message));
    }
    return std::unexpected("the browser did not answer " + std::string(method));
}

// Auto-attach makes targets that the session opens, such as out-of-process iframes, report
// themselves and pause before they run. Flattening lets their sessions share this pipe, told apart
// by sessionId. A paused target stays still until it gets Runtime.runIfWaitingForDebugger, so
// whoever handles the attach event must send that.
std::expected<void, std::string> listen(Pipe& pipe, std::string_view session, bool runtime_and_log) {
    if (runtime_and_log) {
        TRY(pipe.call("Runtime.enable", json::object(), session));
        TRY(pipe.call("Log.enable", json::object(), session));
    }
    TRY(pipe.call("Target.setAutoAttach", json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}},
                  session));
    return {};
}

// None for every other kind of message. `frame` is true for iframes and false for other targets,
// for instance workers.
std::optional<Attached> attached(const json& event) {
    if (at(event, "method") != json("Target.attachedToTarget")) return std::nullopt;
    const json& params = at(event, "params");
    return Attached{text(at(params, "sessionId")), at(at(params, "targetInfo"), "type") == json("iframe")};
}

// Turns three kinds of event into one line of text and gives none for the rest. Console calls and
// log entries count only at level "error"; warnings are passed over.
std::optional<std::string> error_of(const json& event) {
    const json& method = at(event, "method");
    const json& params = at(event, "params");
    if (method == json("Runtime.exceptionThrown")) {
        const json& details = at(params, "exceptionDetails");
        const json& given = at(details, "text");
        const std::string said = given.is_string() ? given.get<std::string>() : "Uncaught";
        std::string line = text(at(at(details, "exception"), "description"));
        // The description holds the stack trace too, so it is cut at the first line. "Uncaught (in
        // promise)" with "TypeError: x is null\n at f" becomes "Uncaught (in promise) TypeError: x
        // is null"; a line the text already contains is not added twice.
        line = line.substr(0, line.find('\n'));
        if (line.ends_with('\r')) line.pop_back();
        if (!line.empty() && said.find(line) == std::string::npos) return said + " " + line;
        return said;
    }
    // The browser reports a page's own console.error here, not in its log.
    if (method == json("Runtime.consoleAPICalled")) {
        if (at(params, "type") != json("error")) return std::nullopt;
        std::string out;
        for (const json& arg : at(params, "args").is_array() ? at(params, "args") : json::array()) {
            const json& value = at(arg, "value");
            // Strings go in without quotes, other plain values as JSON, and arguments with no
            // value, such as objects passed by reference, by their description.
            // console.error("bad", 3) gives "bad 3".
            const std::string word = value.is_string() ? value.get<std::string>()
                                     : !value.is_null() ? value.dump()
                                                        : text(at(arg, "description"));
            if (word.empty()) continue;
            if (!out.empty()) out += ' ';
            out += word;
        }
        const json& frames = at(at(params, "stackTrace"), "callFrames");
        if (frames.is_array() && !frames.empty())
            if (const std::string url = text(at(frames.front(), "url")); !url.empty()) out += " (" + url + ")";
        return out;
    }
    if (method == json("Log.entryAdded")) {
        const json& entry = at(params, "entry");
        if (at(entry, "level") != json("error")) return std::nullopt;
        std::string out = text(at(entry, "text"));
        if (const std::string url = text(at(entry, "url")); !url.empty()) out += " (" + url + ")";
        return out;
    }
    return std::nullopt;
}

// The cut comes before the comparison, so two long errors that differ only past the limit count as
// one. Only repeats in a row are merged: A, A, B, A is kept as A, B, A. Once the list is full, the
// earliest errors stay and later ones are dropped.
void note_error(std::vector<std::string>& errors, std::string error) {
    // Cut at a character boundary, so the text stays valid UTF-8.
    if (error.size() > k_longest_error) error = std::string(utf8_prefix_bytes(error, k_longest_error));
    if (!errors.empty() && errors.back() == error) return;
    if (errors.size() >= k_most_errors) return;
    errors.push_back(std::move(error));
}

// None when the answer holds no string, as when the evaluation failed; the caller then keeps what
// it knew before. A string that is not JSON counts as not drawn, with an empty sign.
std::optional<std::pair<bool, std::string>> viewer_said(const json& answer) {
    const json& value = at(at(at(answer, "result"), "result"), "value");
    if (!value.is_string()) return std::nullopt;
    const auto parsed = parse_json(value.get_ref<const std::string&>());
    const json said = parsed ? *parsed : json();
    return std::pair{at(said, "drew") == json(true), text(at(said, "sign"))};
}

namespace {

// "scheme://host[:port]" of a URL, or empty.
std::string origin_of(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return {};
    const std::size_t path = url.find_first_of("/?#", scheme + 3);
    const std::string_view origin = url.substr(0, path);
    return origin.size() > scheme + 3 ? std::string(origin) : std::string();
}

// What an expression gave in the page, its promise awaited; the browser's
// refusal or the exception's first line when it gave nothing.
std::expected<json, std::string> evaluated(Pipe& pipe, std::string_view page, std::string_view expression) {
    const json answer = TRY(pipe.call(
        "Runtime.evaluate", json{{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, page));
    // The browser can fail in two ways: refusing the command outright, or running it and reporting
    // an exception. An expression that yields undefined is no failure and gives null.
    if (const json& refused = at(answer, "error"); refused.is_object()) return std::unexpected(text(at(refused, "message")));
    const json& result = at(answer, "result");
    if (const json& thrown = at(result, "exceptionDetails"); thrown.is_object()) {
        std::string said = text(at(at(thrown, "exception"), "description"));
        said = said.substr(0, said.find('\n'));
        return std::unexpected(said.empty() ? text(at(thrown, "text")) : said);
    }
    return at(at(result, "result"), "value");
}

// Before the link: the browser opens the link's origin, has the viewer's
// key store make its key, and keeps the delegation `vouch` gives for it.
std::expected<void, std::string> sign_in(Pipe& pipe, std::string_view page, std::string_view url,
                                         const Vouch& vouch) {
    const std::string origin = origin_of(url);
    if (origin.empty()) return std::unexpected(std::string(k_no_sign_in) + "the link names no origin");
    // Opening the script itself puts the page on the link's origin without using the link. The
    // import by path and the IndexedDB store both depend on that origin, so what is kept here is
    // there when the link opens.
    TRY(pipe.call("Page.navigate", json{{"url", origin + "/v/device.js"}}, page));
    // Until the new document replaces about:blank, the page is elsewhere.
    const auto until = std::chrono::steady_clock::now() + k_call_time_out;
    for (;;) {
        // An evaluation may fail while the documents are being swapped; that counts as not there
        // yet and is tried again until the deadline.
        const auto where = evaluated(pipe, page, "location.origin");
        if (where && *where == json(origin)) break;
        if (std::chrono::steady_clock::now() >= until)
            return std::unexpected(std::string(k_no_sign_in) + "the browser never reached " + origin);
        std::this_thread::sleep_for(k_poll);
    }
    const auto did = evaluated(pipe, page, k_browser_did);
    if (!did) return std::unexpected(std::string(k_no_sign_in) + did.error());
    if (!did->is_string()) return std::unexpected(std::string(k_no_sign_in) + "the viewer made no key");
    // The callback receives the browser's public identifier and returns the delegation to store;
    // the browser's private key is not passed to it.
    auto kept = vouch(did->get_ref<const std::string&>());
    if (!kept) return std::unexpected(std::string(k_no_sign_in) + kept.error());
    // ASCII alone, so that the JSON is a script literal whatever it holds.
    const std::string literal = kept->dump(-1, ' ', true, json::error_handler_t::replace);
    const auto stored = evaluated(pipe, page, std::string(k_keep_head) + literal + std::string(k_keep_tail));
    if (!stored) return std::unexpected(std::string(k_no_sign_in) + stored.error());
    return {};
}

}  // namespace

// Makes a new person key on every call and signs a delegation from it to the browser's key. The
// person key is local to this call, so each visitor is a stranger to the ones before.
std::expected<json, std::string> fresh_visitor(std::string_view browser_did) {
    if (!browser_did.starts_with(hail::k_did_prefix)) return std::unexpected(std::string("the browser's key is no did"));
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 would give a negative count, which as an unsigned number would be
    // huge; it is held at 0.
    const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(since).count()));
    const hail::SigningKey person = hail::SigningKey::generate();
    // The delegation takes the key without its did prefix, which the check above has shown to be
    // there.
    const auto vouched =
        hail::person::delegate_device(person, browser_did.substr(hail::k_did_prefix.size()), now);
    if (!vouched) return std::unexpected(std::string("the visitor's delegation could not be signed"));
    auto parsed = parse_json(vouched->to_json_text());
    if (!parsed) return std::unexpected(std::string("the visitor's delegation could not be signed"));
    return std::move(*parsed);
}

std::expected<Seen, std::string> open(const std::filesystem::path& browser, std::string_view url, const Vouch& vouch) {
    // A write to a browser that has died must fail with an error instead of ending the server. The
    // setting holds for the whole process and is made once.
    static std::once_flag quiet_pipes;
    std::call_once(quiet_pipes, [] { ::signal(SIGPIPE, SIG_IGN); });

    std::string error;
    const std::filesystem::path profile = make_profile(error);
    if (profile.empty()) return std::unexpected(error);
    // Declared before the child and the pipes, so it is destroyed after them: the browser has
    // ended by the time its profile is removed.
    struct Removed {
        std::filesystem::path path;
        ~Removed() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } removed{profile};

    int commands[2];
    int answers[2];
    // Close-on-exec keeps these ends out of any other program the process may start at the same
    // time; a stray copy of a write end would hide the end of file.
    if (::pipe2(commands, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    Fd command_read(commands[0]), command_write(commands[1]);
    if (::pipe2(answers, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    Fd answer_read(answers[0]), answer_write(answers[1]);
    Fd nothing(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (nothing.fd < 0) return std::unexpected(errno_text(errno));

    // Everything the child needs is made before the fork.
    const std::string program = browser.string();
    std::vector<std::string> words{program};
    // Chromium will not start as root without leaving its sandbox; anyone
    // else keeps it for catalog and agent-made pages.
    const bool root = ::geteuid() == 0;
    for (const char* word : {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                             "--no-default-browser-check", "--disable-extensions", "--disable-background-networking",
                             "--disable-component-update", "--remote-debugging-pipe", "about:blank"}) {
        if (std::string_view(word) == "--no-sandbox" && !root) continue;
        words.emplace_back(word);
    }
    words.push_back("--user-data-dir=" + profile.string());
    std::vector<char*> argv;
    // argv points into the strings of `words`, so `words` must not change from here to the exec.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // Tells a failed start from a good one: a successful exec closes the write end and the parent
    // reads end of file, while a failure sends errno through it first.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    Fd report_read(report[0]), report_write(report[1]);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(program + " could not start: " + errno_text(errno));
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died between the fork and the prctl call, in which case no death
        // signal would come; a changed parent pid reveals that.
        if (::getppid() != parent) ::_exit(127);
        // The signal mask and ignored signals survive an exec, so the browser would otherwise
        // inherit the server's mask and its ignored SIGPIPE.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // Out of the way of 3 and 4 first, then into place.
        const int in = ::fcntl(command_read.fd, F_DUPFD, 10);
        const int out = ::fcntl(answer_write.fd, F_DUPFD, 10);
        const int report_fd = ::fcntl(report_write.fd, F_DUPFD_CLOEXEC, 10);
        // With --remote-debugging-pipe the browser reads commands from descriptor 3 and writes
        // answers to 4. dup2 leaves close-on-exec off on its copies, so 0 to 4 stay open in the
        // browser.
        if (in < 0 || out < 0 || report_fd < 0 || ::dup2(nothing.fd, 0) < 0 || ::dup2(nothing.fd, 1) < 0 ||
            ::dup2(nothing.fd, 2) < 0 || ::dup2(in, 3) < 0 || ::dup2(out, 4) < 0) {
            const int e = errno;
            (void)!::write(report_fd, &e, sizeof e);
            ::_exit(127);
        }
        for (int fd = 5; fd < 1024; ++fd)
            if (fd != report_fd) ::close(fd);
        ::execv(program.c_str(), argv.data());
        const int e = errno;
        (void)!::write(report_fd, &e, sizeof e);
        ::_exit(127);
    }
    Child child(pid);
    // The parent's own copy has to go first, or the read below would never see end of file after a
    // successful exec.
    report_write.reset();
    int start_error = 0;
    ssize_t got;
    do got = ::read(report_read.fd, &start_error, sizeof start_error);
    while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof start_error))
        return std::unexpected(program + " could not start: " + errno_text(start_error));
    // The parent drops the child's ends as well, so that the browser's exit shows as end of file
    // to the reader and as EPIPE to a sender.
    command_read.reset();
    answer_write.reset();

    Channel channel;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        Splitter splitter;
        char buffer[8192];
        while (!done.load()) {
            // Polls with a time limit rather than blocking in read, so the thread notices `done`
            // even if some process still holds the write end open.
            pollfd p{answer_read.fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(k_close_poll.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) break;
            if (ready == 0) continue;
            const ssize_t n = ::read(answer_read.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (json& message : splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n))))
                channel.put(std::move(message));
        }
        // Reached on end of file, on an error and on `done`; it wakes a call() that would
        // otherwise wait out its time limit for a browser that is gone.
        channel.close();
    });
    Pipe pipe(command_write.fd, channel);
    // Runs on every return from here on, early failures included. The browser ends first, while
    // the pipe still works, and the reader is joined before the channel and descriptors it uses
    // are destroyed; a thread left unjoined would terminate the process.
    struct Ending {
        Child& child;
        Pipe& pipe;
        std::atomic<bool>& done;
        std::thread& reader;
        ~Ending() {
            child.end(&pipe);
            done = true;
            reader.join();
        }
    } ending{child, pipe, done, reader};

    const json target = TRY(pipe.call("Target.createTarget", json{{"url", "about:blank"}}));
    const std::string target_id = text(at(at(target, "result"), "targetId"));
    const json joined = TRY(pipe.call("Target.attachToTarget", json{{"targetId", target_id}, {"flatten", true}}));
    const std::string page = text(at(at(joined, "result"), "sessionId"));
    TRY(listen(pipe, page, false));
    // Must come before the link is opened, so that the viewer finds the delegation on its first
    // load.
    if (vouch) TRY(sign_in(pipe, page, url, vouch));
    TRY(pipe.call("Page.navigate", json{{"url", url}}, page));

    Seen seen;
    std::vector<std::string> frames;
    const auto draw_by = std::chrono::steady_clock::now() + k_draw_time_out;
    std::chrono::steady_clock::time_point settle_by{};
    for (;;) {
        // Messages set aside by earlier calls left the channel before those still in it, so adding
        // the drained ones behind them keeps the order of arrival.
        for (json& message : channel.drain()) pipe.aside().push_back(std::move(message));
        std::deque<json> events;
        // The calls inside the loop below set further messages aside; swapping gives them an empty
        // queue to fill while this one is walked, and the next round picks them up.
        events.swap(pipe.aside());
        for (const json& event : events) {
            if (const auto joined_now = attached(event)) {
                // The target is still paused here, so its reports are switched on before its first
                // script runs; the resume that follows must stay after this.
                TRY(listen(pipe, joined_now->session, joined_now->frame));
                if (joined_now->frame) frames.push_back(joined_now->session);
                (void)pipe.call("Runtime.runIfWaitingForDebugger", json::object(), joined_now->session);
                continue;
            }
            // Once a frame has attached, errors from the viewer's page and from other targets are
            // left out, so the list speaks of the frames alone.
            if (!frames.empty()) {
                const json& from = at(event, "sessionId");
                if (!from.is_string() || std::ranges::find(frames, from.get<std::string>()) == frames.end()) continue;
            }
            if (auto said = error_of(event)) note_error(seen.errors, std::move(*said));
        }
        const auto now = std::chrono::steady_clock::now();
        if (!seen.drew) {
            // Running out of time is not a failure: the result says the page did not draw and
            // carries the last sign that was read.
            if (now >= draw_by) break;
            const json answer = TRY(pipe.call("Runtime.evaluate", json{{"expression", k_watch}, {"returnByValue", true}},
                                              page));
            if (const auto said = viewer_said(answer)) {
                seen.drew = said->first;
                seen.sign = said->second;
            }
            // Drawing does not end the check at once; the loop runs on for the settle time to
            // collect errors raised just after it.
            if (seen.drew) settle_by = std::chrono::steady_clock::now() + k_settle;
        } else if (now >= settle_by) {
            break;
        }
        std::this_thread::sleep_for(k_poll);
    }
    return seen;
}

}  // namespace tarnwick::browser
