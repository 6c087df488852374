#include "door/sealed.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "door/dispatch.hpp"
#include "door/peer.hpp"
#include "door/rows_verbs.hpp"
#include "door/signers.hpp"
#include "util/utf8.hpp"

namespace tarnwick::door {

namespace {

std::string frame_of(const hail::CapabilityKey& key, std::string_view address, const store::Op& op,
                     std::string_view shown_prefix) {
    const std::string line = ndjson(present(op, shown_prefix));
    auto sealed = key.seal(as_bytes(line), as_bytes(address));
    // A line that cannot be sealed is a bare zero length, so that the reader
    // keeps its place in the stream.
    const std::uint32_t n = sealed ? static_cast<std::uint32_t>(sealed->size()) : 0;
    std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    if (sealed) frame.append(as_text(*sealed));
    return frame;
}

bool host_text_ok(std::string_view host) {
    for (char c : host)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

}  // namespace

// ---- the sealed watch ----

struct SealedFrames::Shared : std::enable_shared_from_this<Shared> {
    Shared(hail::CapabilityKey k, std::string a, Reply::Watch w)
        : key(std::move(k)), address(std::move(a)), backlog(w.backlog.begin(), w.backlog.end()) {
        w.backlog.clear();
        watch.emplace(std::move(w));
    }

    // Seals what the watch has ready until the buffer is full; the feed's
    // waker and the reader both call it, so no thread is held while waiting.
    void pump() {
        std::function<void()> wake;
        {
            std::lock_guard lock(mutex);
            if (dropped) return;
            while (!ended && frames.size() < k_sealed_stream_frames) {
                if (!backlog.empty()) {
                    frames.push_back(frame_of(key, address, backlog.front(), watch->shown_prefix));
                    backlog.pop_front();
                    continue;
                }
                auto next = watch->feed.try_receive();
                if (auto* op = std::get_if<store::Op>(&next)) {
                    if (delivered(*op, watch->match_prefix, watch->push_frame))
                        frames.push_back(frame_of(key, address, *op, watch->shown_prefix));
                    continue;
                }
                if (std::holds_alternative<Lagged>(next)) continue;  // what was missed is never sent
                if (std::holds_alternative<Closed>(next)) {
                    ended = true;
                    watch.reset();
                }
                break;
            }
            wake = waker;
        }
        ready.notify_all();
        if (wake) wake();
    }

    void drop() {
        std::optional<Reply::Watch> gone;
        {
            std::lock_guard lock(mutex);
            dropped = true;
            gone = std::move(watch);
            watch.reset();
            frames.clear();
            backlog.clear();
            waker = nullptr;
        }
        // The feed and the watch registration go outside the lock.
    }

    std::mutex mutex;
    std::condition_variable ready;
    hail::CapabilityKey key;
    std::string address;
    std::deque<store::Op> backlog;
    std::optional<Reply::Watch> watch;
    std::deque<std::string> frames;
    std::function<void()> waker;
    bool ended = false;
    bool dropped = false;
};

SealedFrames& SealedFrames::operator=(SealedFrames&& other) noexcept {
    if (this != &other) {
        if (shared_) shared_->drop();
        shared_ = std::move(other.shared_);
    }
    return *this;
}

SealedFrames::~SealedFrames() {
    if (shared_) shared_->drop();
}

std::variant<std::string, SealedFrames::Waiting, SealedFrames::Ended> SealedFrames::try_next() {
    std::variant<std::string, Waiting, Ended> out = Waiting{};
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->frames.empty()) {
            out = std::move(shared_->frames.front());
            shared_->frames.pop_front();
        } else if (shared_->ended) {
            return Ended{};
        }
    }
    shared_->pump();
    return out;
}

std::optional<std::string> SealedFrames::next() {
    for (;;) {
        auto got = try_next();
        if (auto* frame = std::get_if<std::string>(&got)) return std::move(*frame);
        if (std::holds_alternative<Ended>(got)) return std::nullopt;
        std::unique_lock lock(shared_->mutex);
        shared_->ready.wait(lock, [&] { return !shared_->frames.empty() || shared_->ended; });
    }
}

void SealedFrames::on_ready(std::function<void()> wake) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->waker = std::move(wake);
    }
    shared_->pump();
}

namespace {

SealedFrames start_stream(hail::CapabilityKey key, std::string address, Reply::Watch watch) {
    auto shared = std::make_shared<SealedFrames::Shared>(std::move(key), std::move(address), std::move(watch));
    shared->watch->feed.on_ready([weak = std::weak_ptr<SealedFrames::Shared>(shared)] {
        if (auto alive = weak.lock()) alive->pump();
    });
    shared->pump();
    return SealedFrames(std::move(shared));
}

}  // namespace

// ---- opening ----

OpenedRequest split_opened(std::string_view plaintext) {
    const auto newline = plaintext.find('\n');
    if (newline == std::string_view::npos) return {utf8_replace_bad_runs(plaintext), {}};
    return {utf8_replace_bad_runs(plaintext.substr(0, newline)), std::string(plaintext.substr(newline + 1))};
}

std::optional<std::pair<std::shared_ptr<const LiveSpace>, std::vector<PublishedTarget>>> published_at(
    const ServedSpaces& served, std::string_view address) {
    for (const auto& [key, live] : served.spaces) {
        auto targets = live->published.read([&](const auto& published) -> std::optional<std::vector<PublishedTarget>> {
            auto it = published.find(address);
            if (it == published.end()) return std::nullopt;
            return it->second;
        });
        if (targets) return std::pair{live, std::move(*targets)};
    }
    return std::nullopt;
}

std::optional<hail::CapabilityKey> reply_key(const LiveSpace& live, bool linked) {
    return linked ? live.access->current_key() : live.access->previous_key();
}

bool loopback_host(std::string_view host) {
    const auto colon = host.rfind(':');
    if (colon != std::string_view::npos &&
        host.find_first_not_of("0123456789", colon + 1) == std::string_view::npos)
        host = host.substr(0, colon);
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

namespace {

// What opened a request.
struct Opened {
    std::shared_ptr<const LiveSpace> live;
    Bytes plaintext;
    bool linked = true;
    std::optional<std::string> session;
    std::optional<PublishedTarget> target;
};

std::optional<Opened> open_request(ServedSpaces& served, std::string_view address, ByteView sealed,
                                   bool& served_here) {
    const ByteView associated = as_bytes(address);
    std::shared_ptr<const LiveSpace> live;
    {
        std::lock_guard lock(served.mutex);
        if (auto it = served.spaces.find(address); it != served.spaces.end()) live = it->second;
    }
    if (!live) {
        std::optional<std::pair<std::shared_ptr<const LiveSpace>, std::vector<PublishedTarget>>> found;
        {
            std::lock_guard lock(served.mutex);
            found = published_at(served, address);
        }
        served_here = found.has_value();
        if (!found) return std::nullopt;
        auto opened = published_open_with(found->second, sealed, associated);
        if (!opened) return std::nullopt;
        return Opened{found->first, std::move(opened->second), true, std::nullopt, std::move(opened->first)};
    }
    served_here = true;
    if (auto opened = live->access->open(sealed, associated))
        return Opened{live, std::move(opened->first), opened->second, std::nullopt, std::nullopt};
    if (auto opened = session_key_open(*live, sealed))
        return Opened{live, std::move(opened->second), true, std::move(opened->first), std::nullopt};
    auto targets = live->published.read([&](const auto& published) {
        auto it = published.find(address);
        return it == published.end() ? std::vector<PublishedTarget>{} : it->second;
    });
    if (auto opened = published_open_with(targets, sealed, associated))
        return Opened{live, std::move(opened->second), true, std::nullopt, std::move(opened->first)};
    return std::nullopt;
}

}  // namespace

SealedOutcome answer_sealed(ServedSpaces& served, std::string_view address, ByteView sealed, const SealedCame& came) {
    using Bare = SealedOutcome::Bare;
    bool served_here = false;
    auto opened = open_request(served, address, sealed, served_here);
    if (!opened) return {Bare{static_cast<std::uint16_t>(served_here ? 403 : 404)}};
    const LiveSpace& live = *opened->live;

    bool local = false, this_machine = false;
    std::shared_ptr<const std::string> door_name;
    if (auto link = live.daemon.lock()) {
        if (came.envelope) {
            local = loopback_host(came.host);
            if (came.peer_ip) this_machine = from_this_machine(*came.peer_ip, link->own_addresses());
            if (came.door_name_of) door_name = std::make_shared<const std::string>(came.door_name_of(came.host));
        } else {
            door_name = came.door_name;
        }
    }
    const VisitOf visit = came.envelope ? VisitOf::envelope()
                          : came.visit  ? VisitOf::registered(*came.visit)
                                        : VisitOf::none();
    Ctx ctx = Ctx::sealed(opened->linked, opened->target, opened->session, std::move(door_name), local,
                          this_machine, visit);
    // Sign-ins are bounded per sender: an envelope's is its socket's address,
    // a bridge's each visitor it carries. One bucket for them all would let
    // one sender spend everyone's share.
    if (came.peer_ip)
        ctx.peer = peer_group(*came.peer_ip);
    else if (came.visit)
        ctx.peer = "visitor " + std::to_string(*came.visit);
    const OpenedRequest request = split_opened(as_text(opened->plaintext));
    Reply reply = std::move(dispatch(live, request.line, request.body, ctx)).into_once();

    std::optional<hail::CapabilityKey> key;
    if (opened->target)
        key.emplace(opened->target->key);
    else if (opened->session)
        key = session_key(live, *opened->session);
    else
        key = reply_key(live, opened->linked);
    if (!key) return {Bare{500}};

    if (auto* watch = std::get_if<Reply::Watch>(&reply.form))
        return {start_stream(std::move(*key), std::string(address), std::move(*watch))};
    const auto& bytes = std::get<Reply::Bytes>(reply.form);
    std::string plaintext = reply.header();
    plaintext += bytes.body;
    auto out = key->seal(as_bytes(plaintext), as_bytes(address));
    if (!out) return {Bare{500}};
    return {std::move(*out)};
}

// ---- the envelope route ----

EnvelopeAnswer envelope(ServedSpaces& served, const EnvelopeAsk& ask) {
    if (ask.body.size() > k_max_envelope) return {413, {}, {}, std::nullopt};
    if (!utf8_valid(ask.address)) return {400, {}, {}, std::nullopt};
    SealedCame came;
    came.envelope = true;
    if (ask.host && host_text_ok(*ask.host)) came.host = std::string(*ask.host);
    came.peer_ip = ask.peer_ip;
    came.door_name_of = ask.door_name_of;
    SealedOutcome outcome = answer_sealed(served, ask.address, as_bytes(ask.body), came);
    if (auto* bare = std::get_if<SealedOutcome::Bare>(&outcome.form)) return {bare->status, {}, {}, std::nullopt};
    EnvelopeAnswer answer;
    answer.headers = {{"access-control-allow-origin", "*"}, {"cache-control", "no-store"}};
    if (auto* once = std::get_if<Bytes>(&outcome.form)) {
        answer.headers.emplace_back("content-type", "application/octet-stream");
        answer.body = std::string(as_text(*once));
        return answer;
    }
    answer.headers.emplace_back("content-type", std::string(k_sealed_stream_type));
    answer.stream.emplace(std::move(std::get<SealedFrames>(outcome.form)));
    return answer;
}

EnvelopeAnswer envelope_preflight() {
    return {200,
            {{"access-control-allow-origin", "*"},
             {"access-control-allow-methods", "POST, OPTIONS"},
             {"access-control-allow-headers", "content-type"}},
            {},
            std::nullopt};
}

}  // namespace tarnwick::door
