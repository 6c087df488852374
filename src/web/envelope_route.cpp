/*
 * Answers sealed door requests: `envelope` decodes the address, moves the request into shared
 * storage and leaves the rest to `door_side`, where the door's answer becomes a response through
 * `response_of`. A watch's frames travel on as a body through `FramesBody`.
 */
#include "web/envelope_route.hpp"

#include <memory>
#include <utility>

#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "door/line.hpp"
#include "door/sealed.hpp"

namespace tarnwick::web {
namespace {

// A sealed watch's frames as a streamed body; dropping it ends the watch.
class FramesBody final : public StreamedBody {
public:
    explicit FramesBody(door::SealedFrames frames) : frames_(std::move(frames)) {}

    std::variant<std::string, Waiting, Ended> try_next() override {
        auto got = frames_.try_next();
        if (auto* frame = std::get_if<std::string>(&got)) return std::move(*frame);
        // Whatever is neither a frame nor the end counts as `Waiting`.
        if (std::holds_alternative<door::SealedFrames::Ended>(got)) return Ended{};
        return Waiting{};
    }
    void on_ready(std::function<void()> wake) override { frames_.on_ready(std::move(wake)); }

private:
    door::SealedFrames frames_;
};

Response response_of(door::EnvelopeAnswer answer) {
    Response out{answer.status, std::move(answer.headers), std::move(answer.body)};
    if (answer.stream) out.streamed = std::make_shared<FramesBody>(std::move(*answer.stream));
    return out;
}

}  // namespace

void envelope(const Site& site, Request&& request, std::string_view raw_address, Respond respond) {
    auto address = door::percent_decode(raw_address);
    if (!address) return respond(empty(400));
    // Shared because `ask` below is built from the request's headers and body, possibly after this
    // call has returned, and because a shared pointer keeps the closure copyable.
    auto asked = std::make_shared<Request>(std::move(request));
    site.door_side([served = site.daemon().door_here().served, weak = std::weak_ptr<daemon::Daemon>(site.daemon_handle()),
                   asked, address = std::move(*address), respond = std::move(respond)] {
        door::EnvelopeAsk ask{address, asked->peer, header(asked->headers, "host"), asked->body,
                              [weak](std::string_view host) {
                                  // The weak handle keeps queued work from holding the daemon
                                  // alive; once the daemon is gone, the host stands for itself.
                                  auto d = weak.lock();
                                  return d ? d->door_name(host) : std::string(host);
                              }};
        respond(response_of(door::envelope(*served, ask)));
    });
}

Response envelope_preflight() { return response_of(door::envelope_preflight()); }

}  // namespace tarnwick::web
