#pragma once
// The reader of the arbiter channel: one thread per started arbiter reads
// the arbiter's lines one at a time and acts on each to its end (answers
// included) before it reads the next. `read_line` is its pure core, the
// decoding of one line, kept apart so that it can be tested and fuzzed
// without a stream.
//
// `run_reader` blocks its thread until the stream ends; it locks the shared
// reply table only to take a waiter out (or all of them at the end).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frames/channel.hpp"
#include "frames/replies.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tarnwick::arbiter {

// One line of the arbiter, as the reader reads it.
struct Incoming {
    enum class Kind {
        stray,   // not JSON, not an object, or not stamped with our key
        ignored, // "ready", any other type, a type that is not text
        kv,
        file,
        key,
        push,
        log,
        error,
        answer,  // "started" or "response"
    };
    Kind kind = Kind::stray;
    json line;                          // the whole object (kv, file, key, push: for the services)
    json id;                            // kv, file, key: as it came, null when missing
    std::uint64_t waiter = 0;           // error, answer: the call it completes; 0 is none
    std::string text;                   // key: the name; log: the line; error: the message
    std::optional<std::string> data;    // push: the text to broadcast
    json frame;                         // log: the instance key, null when missing
    std::optional<std::string> code;    // error: the worker's code folder
    Reply reply;                        // answer
};

// An answer ("started", "response") is read straight from the line's bytes
// when it is a flat object of plain values; in.line is then left null, as
// the reader needs only the waiter and the reply. Every other line, and any
// answer the scan gives up on, goes through `read_line_parsed`, the full
// parse, which fills in.line too.
Incoming read_line(std::string_view line, std::string_view skey);
Incoming read_line_parsed(std::string_view line, std::string_view skey);

// The reply a "started" or "response" line carries: status (low 16 bits of
// a non-negative integer, else 200), ctype (text, else plain UTF-8 text)
// and body (strict base64, else empty).
Reply reply_of(const json& line);

// An instance key split at its first "/": (space address, session id).
std::optional<std::pair<std::string, std::string>> split_instance(std::string_view frame);

// What the reader's lines reach outside the channel. The defaults are what
// a daemon serving no space answers; the daemon's side overrides them.
class Host {
public:
    virtual ~Host() = default;
    // The worker services of a "kv" or "file" line: the result, or the
    // error whose text the answer carries.
    virtual Result<json> kv(const json& line);
    virtual Result<json> file(const json& line);
    // A "key" line's named key for the instance it acts for.
    virtual Result<std::string> key(const json& line, std::string_view name);
    // A "push" line: the refusal when it acts for no instance of its own
    // frame; otherwise the text, when there is one, broadcast in its space.
    virtual Result<void> push(const json& line, const std::optional<std::string>& data);
    // One line kept in an instance's frame log.
    virtual void keep_log(std::string_view frame, std::string_view line);
    // Drops an instance's kept log lines, when its worker starts again.
    virtual void forget_log(std::string_view frame);
    // The refusal of a line's `frame`, as the instance lookup words it when
    // no space is served here.
    static Error not_served(const json& line);
};

// The console lines of the arbiter: standard error, and the frame log on
// standard output (the daemon dims it on a terminal).
struct Console {
    std::function<void(std::string_view)> error;      // "arbiter: ..." lines
    std::function<void(std::string_view)> frame_log;  // "frame log: ..." lines
    static Console standard();
};

// What a reader holds.
struct ReaderSetup {
    std::string skey;
    std::shared_ptr<Replies> replies;
    Sender sender;  // for the answers
    std::shared_ptr<Host> host;
    Console console;
    // Whether the arbiter record still exists: once it has gone the reader
    // keeps no log lines and collects no instances.
    std::function<bool()> record_alive;
    // The instance keys running on a code folder (its text).
    std::function<std::vector<std::string>(std::string_view code)> instances_of;
    // Called once the stream has ended, before the waiting calls fail.
    std::function<void()> ended = [] {};
};

// Reads lines until the end of the stream or a line that is not UTF-8, then
// fails every waiting call with "the arbiter stopped" and closes the queue,
// so that the next use restarts the arbiter at once.
void run_reader(ReaderSetup setup, std::function<long(char*, std::size_t)> read);

}  // namespace tarnwick::arbiter
