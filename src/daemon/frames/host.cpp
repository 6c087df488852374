// The daemon's side of what a worker's lines reach: the running session a
// line acts for, its named keys and its pushes, and the frame logs. Called on the arbiter's
// reader thread; holds the daemon weakly and the key reader, which holds
// only the vault.

#include "daemon/daemon.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/named_keys.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "frames/manifest.hpp"
#include "util/json.hpp"

namespace tarnwick::daemon {
namespace {

class SessionsHost final : public FrameHost {
public:
    SessionsHost(std::weak_ptr<Daemon> daemon, KeyReader keys, std::shared_ptr<FrameLogs> logs)
        : FrameHost(std::move(logs)), daemon_(std::move(daemon)), keys_(std::move(keys)) {}

    Result<std::string> key(const json& line, std::string_view name) override {
        const Acting acting = TRY(instance_of(line));
        if (!acting.run->parsed) return fail(ErrorKind::not_found, "this frame session has no manifest");
        return (*keys_)(acting.live->instance_id(acting.run->id), *acting.run->parsed, name);
    }

    Result<void> push(const json& line, const std::optional<std::string>& data) override {
        const Acting acting = TRY(instance_of(line));
        if (data) acting.live->rows->lock()->push_from("frame:" + acting.run->id, *data, std::nullopt);
        return {};
    }

private:
    struct Acting {
        std::shared_ptr<door::LiveSpace> live;
        std::shared_ptr<door::FrameRun> run;
    };

    // The running session a worker's line acts for, which must be one of
    // the worker's own code folder.
    Result<Acting> instance_of(const json& line) const {
        const auto frame_at = line.find("frame");
        const std::string frame = frame_at != line.end() && frame_at->is_string() ? frame_at->get<std::string>() : "";
        const auto parts = arbiter::split_instance(frame);
        if (!parts) return fail(ErrorKind::not_found, frame + " is not an instance");
        const auto& [address, session] = *parts;
        const auto d = daemon_.lock();
        const auto live = d ? live_space(*d, address) : nullptr;
        if (!live) return fail(ErrorKind::not_found, address + " is not being served here");
        auto run = live->session(session);
        if (!run) return fail(ErrorKind::not_found, session + " is not running in " + address);
        const auto code = line.find("code");
        if (code == line.end() || !code->is_string() || code->get<std::string>() != arbiter::code_key(run->source))
            return fail(ErrorKind::forbidden, "a worker may only act for instances of its own frame");
        return Acting{live, std::move(run)};
    }

    const std::weak_ptr<Daemon> daemon_;
    const KeyReader keys_;
};

}  // namespace

std::shared_ptr<arbiter::Host> sessions_host(Daemon& d) {
    return std::make_shared<SessionsHost>(d.me(), key_reader(d), d.frame_logs());
}

}  // namespace tarnwick::daemon
