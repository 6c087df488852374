/*
 * Keeps the bridge's protocol state and does no network I/O itself. `on_binary` sorts the
 * reflector's frames into joins, leaves and pieces; pieces gather per visitor until the last one
 * arrives, and the whole message then becomes an `Action` to start, to refuse, or nothing.
 * Buffered bytes are counted per visitor and for the whole bridge, and both counts must change
 * with every partial message. Tasks are shared with the code that runs them, through their
 * `aborted` and `finished` flags. `Core` takes no lock, so calls to it must not overlap.
 */
#include "door/bridge_core.hpp"

#include "util/utf8.hpp"

namespace tarnwick::door::bridge {

namespace {

// Needs at least four bytes. The cast to unsigned char keeps a byte of 0x80 or more from being
// sign-extended; 00 00 01 02 gives 258.
std::uint32_t be32(std::string_view bytes) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3]));
}

void put32(std::string& out, std::uint32_t value) {
    out += static_cast<char>(value >> 24);
    out += static_cast<char>(value >> 16);
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value);
}

}  // namespace

Result<Target> parse_url(std::string_view url) {
    Target target;
    std::string_view rest;
    if (url.starts_with("wss://")) {
        target.tls = true;
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else {
        return std::unexpected(Error{ErrorKind::invalid, std::string(url) + ": not a WebSocket URL"});
    }
    const auto slash = rest.find('/');
    // Without a slash, `substr` up to `npos` takes everything that is left.
    target.authority = std::string(rest.substr(0, slash));
    target.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    std::string_view host = target.authority;
    target.port = target.tls ? 443 : 80;
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        std::string_view digits = host.substr(colon + 1);
        if (digits.starts_with('+')) digits.remove_prefix(1);
        std::uint32_t port = 0;
        bool ok = !digits.empty();
        for (char c : digits) {
            // Testing `port` before it grows keeps the sum within 32 bits, since 65535 * 10 + 9 is
            // the most it can reach. "700000" stops at its sixth digit, while "70000" leaves the
            // loop and fails the test below.
            if (c < '0' || c > '9' || port > 65535) {
                ok = false;
                break;
            }
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (!ok || port > 65535)
            return std::unexpected(Error{ErrorKind::invalid, std::string(url) + ": not a port number"});
        target.port = static_cast<std::uint16_t>(port);
        host = host.substr(0, colon);
    }
    // Catches an authority such as ":80", which has a port but nothing before it.
    if (host.empty()) return std::unexpected(Error{ErrorKind::invalid, std::string(url) + ": no host"});
    target.host = std::string(host);
    return target;
}

std::string message(std::uint32_t id, std::uint8_t kind, std::string_view payload) {
    std::string out;
    out.reserve(5 + payload.size());
    put32(out, id);
    out += static_cast<char>(kind);
    out += payload;
    return out;
}

// Each piece has a ten-byte head: a zero byte, the visitor, the message number and a flag that is
// 1 on the last piece. `Core` reads the same layout on the way in.
std::vector<std::string> pieces(std::uint32_t visitor, std::uint32_t number, std::string_view whole) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // The body runs at least once, so an empty message still gives one piece, marked last. A
    // message of exactly `k_piece_data` bytes gives one piece too, with no empty one after it.
    do {
        const std::size_t n = std::min(k_piece_data, whole.size() - at);
        std::string piece;
        piece.reserve(10 + n);
        piece += '\0';
        put32(piece, visitor);
        put32(piece, number);
        piece += static_cast<char>(at + n == whole.size() ? 1 : 0);
        piece += whole.substr(at, n);
        out.push_back(std::move(piece));
        at += n;
    } while (at < whole.size());
    return out;
}

void Task::abort() {
    // Set before the lock is taken. `on_abort` tests the flag under that lock, so a stop handler
    // is either stored in time to be taken below or run by `on_abort` itself, and never both.
    aborted = true;
    std::function<void()> stop;
    {
        std::lock_guard lock(mutex_);
        stop = std::move(stop_);
        stop_ = nullptr;
    }
    // Called outside the lock, so that the handler may use this task again.
    if (stop) stop();
}

void Task::on_abort(std::function<void()> stop) {
    {
        std::lock_guard lock(mutex_);
        if (!aborted) {
            stop_ = std::move(stop);
            return;
        }
    }
    stop();
}

Action Core::on_binary(std::string_view frame, Instant now) {
    if (frame.size() < 5) return {};
    const std::uint32_t id = be32(frame.substr(1, 4));
    switch (static_cast<unsigned char>(frame[0])) {
        // A piece needs ten bytes: type, visitor id, message number and last flag. Shorter frames
        // and unknown types are ignored.
        case 0: return frame.size() < 10 ? Action{} : piece(id, frame.substr(5));
        case 1: joined(id, frame.substr(5)); return {};
        case 2: left(id, now); return {};
        default: return {};
    }
}

bool Core::idle_over(Instant now) const {
    // Whole seconds, rounded down: 9.9 s counts as 9.
    return visitors_.empty() && std::chrono::duration_cast<std::chrono::seconds>(now - idle_since_) >= k_idle_end;
}

void Core::end() {
    for (auto& [id, visitor] : visitors_) abort_all(visitor);
    visitors_.clear();
    bytes_ = 0;
}

std::size_t Core::reassembling(std::uint32_t visitor) const {
    auto it = visitors_.find(visitor);
    return it == visitors_.end() ? 0 : it->second.parts.size();
}

std::size_t Core::running(std::uint32_t visitor) const {
    auto it = visitors_.find(visitor);
    if (it == visitors_.end()) return 0;
    std::size_t n = 0;
    // Finished tasks stay listed until the visitor's next whole message, so they are skipped here.
    for (const auto& task : it->second.running)
        if (!task->finished) ++n;
    return n;
}

void Core::abort_all(Visitor& visitor) {
    // `running` is the list to walk: a task whose id was used again is no longer in `tasks`.
    for (auto& task : visitor.running) task->abort();
    visitor.running.clear();
    visitor.tasks.clear();
}

void Core::joined(std::uint32_t id, std::string_view opening) {
    auto it = visitors_.find(id);
    // A visitor id the reflector hands out again is a new visitor: what the
    // old one still had running must not answer the new one.
    if (it != visitors_.end()) {
        abort_all(it->second);
        bytes_ -= it->second.part_bytes;
        visitors_.erase(it);
    } else if (visitors_.size() >= k_visitors_max) {
        // The visitor is not recorded, so `piece` later ignores what it sends.
        return;
    }
    Visitor visitor;
    visitor.text = utf8_replace_bad_runs(opening);
    if (visitor.text.starts_with("live:"))
        visitor.live = std::make_shared<LiveTurn>();
    else if (register_)
        visitor.visit = register_(visitor.text);
    visitors_.emplace(id, std::move(visitor));
}

void Core::left(std::uint32_t id, Instant now) {
    if (auto it = visitors_.find(id); it != visitors_.end()) {
        abort_all(it->second);
        bytes_ -= it->second.part_bytes;
        visitors_.erase(it);
    }
    if (visitors_.empty()) idle_since_ = now;
}

// Adds the data or, when a limit would be passed, cuts the message to its first five bytes and
// ignores the rest. With 3 bytes held, 2 more are taken from `data`; with 100 held, 95 are given
// back to both counts.
void Core::append(Visitor& visitor, Partial& partial, std::string_view data) {
    if (partial.overflowed) return;
    const bool too_long = partial.bytes.size() + data.size() > k_max_message;
    const bool too_much = visitor.part_bytes + data.size() > k_reassembly_bytes_max ||
                          bytes_ + data.size() > k_bridge_bytes_max;
    if (!too_long && !too_much) {
        partial.bytes.append(data);
        visitor.part_bytes += data.size();
        bytes_ += data.size();
        return;
    }
    // Keep the id and kind, so that a request still gets its empty reply.
    std::string head = partial.bytes;
    head.append(data.substr(0, std::min<std::size_t>(data.size(), 5 - std::min<std::size_t>(5, head.size()))));
    head.resize(std::min<std::size_t>(head.size(), 5));
    // The old size comes off both counts before the buffer is swapped, and the new size is added
    // after.
    visitor.part_bytes -= partial.bytes.size();
    bytes_ -= partial.bytes.size();
    partial.bytes = std::move(head);
    partial.bytes.shrink_to_fit();
    visitor.part_bytes += partial.bytes.size();
    bytes_ += partial.bytes.size();
    partial.overflowed = true;
}

Action Core::piece(std::uint32_t id, std::string_view rest) {
    auto it = visitors_.find(id);
    if (it == visitors_.end()) return {};
    Visitor& visitor = it->second;
    const std::uint32_t number = be32(rest.substr(0, 4));
    const bool last = rest[4] != 0;
    const std::string_view data = rest.substr(5);
    auto part = visitor.parts.find(number);
    if (part == visitor.parts.end()) {
        // The limit stops only new messages; those already begun can still be completed.
        if (visitor.parts.size() >= k_reassembling_max) return {};
        part = visitor.parts.emplace(number, Partial{}).first;
    }
    append(visitor, part->second, data);
    if (!last) return {};
    Partial whole_message = std::move(part->second);
    // Removed before the message is acted on, so its number can be used again and its bytes no
    // longer count.
    visitor.parts.erase(part);
    visitor.part_bytes -= whole_message.bytes.size();
    bytes_ -= whole_message.bytes.size();
    return whole(id, visitor, std::move(whole_message));
}

Action Core::whole(std::uint32_t visitor_id, Visitor& visitor, Partial got) {
    // Four bytes or fewer hold no kind, so there is nothing to answer.
    if (got.bytes.size() <= 4) return {};
    const std::uint32_t id = be32(got.bytes);
    const auto kind = static_cast<std::uint8_t>(got.bytes.size() > 4 ? got.bytes[4] : 0xff);
    // Finished tasks go first, so that the limit below counts only those still at work.
    std::erase_if(visitor.tasks, [](const auto& entry) { return entry.second->finished.load(); });
    std::erase_if(visitor.running, [](const auto& task) { return task->finished.load(); });
    if (got.overflowed) return kind == Kind::request ? Action{Refuse{visitor_id, id}} : Action{};
    if (kind == Kind::gone) {
        if (auto task = visitor.tasks.find(id); task != visitor.tasks.end()) {
            // The aborted task stays in `running`, and counts towards `k_tasks_max`, until it has
            // finished.
            task->second->abort();
            visitor.tasks.erase(task);
        }
        return {};
    }
    if (kind != Kind::request) return {};
    if (visitor.running.size() >= k_tasks_max) return Refuse{visitor_id, id};
    auto task = std::make_shared<Task>();
    // A request that uses an id again takes over its entry, so a later `gone` reaches the newer
    // task while the older one runs on.
    visitor.tasks[id] = task;
    visitor.running.push_back(task);
    Start start;
    start.visitor = visitor_id;
    start.id = id;
    start.text = visitor.text;
    // Starts after the four id bytes and the kind; a five-byte message has an empty payload.
    start.payload = got.bytes.substr(5);
    if (visitor.visit) start.visit = visitor.visit->id();
    start.live = visitor.live;
    start.task = std::move(task);
    return start;
}

}  // namespace tarnwick::door::bridge
