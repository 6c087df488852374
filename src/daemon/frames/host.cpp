// The daemon's side of what a worker's lines reach: the running session a
// line acts for, its rows, tables and files, its named keys and its
// pushes, and the frame logs. Called on the arbiter's
// reader thread; holds the daemon weakly and the key reader, which holds
// only the vault.

#include "daemon/daemon.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/named_keys.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "door/worker_services.hpp"
#include "frames/manifest.hpp"
#include "util/json.hpp"

namespace tarnwick::daemon {
namespace {

class SessionsHost final : public FrameHost {
public:
    SessionsHost(std::weak_ptr<Daemon> daemon, KeyReader keys, std::shared_ptr<FrameLogs> logs)
        : FrameHost(std::move(logs)), daemon_(std::move(daemon)), keys_(std::move(keys)) {}

    Result<json> kv(const json& line) override {
        const arbiter::Acting acting = TRY(instance_of(line));
        return arbiter::kv_for_worker(acting, line);
    }

    Result<json> file(const json& line) override {
        const arbiter::Acting acting = TRY(instance_of(line));
        return arbiter::file_for_worker(acting, line);
    }

    Result<std::string> key(const json& line, std::string_view name) override {
        const arbiter::Acting acting = TRY(instance_of(line));
        if (!acting.run->parsed) return fail(ErrorKind::not_found, "this frame session has no manifest");
        return (*keys_)(acting.live->instance_id(acting.run->id), *acting.run->parsed, name);
    }

    Result<void> push(const json& line, const std::optional<std::string>& data) override {
        const arbiter::Acting acting = TRY(instance_of(line));
        if (data) acting.live->rows->lock()->push_from("frame:" + acting.run->id, *data, std::nullopt);
        return {};
    }

private:
    // The running session a worker's line acts for, which must be one of
    // the worker's own code folder.
    Result<arbiter::Acting> instance_of(const json& line) const {
        const auto d = daemon_.lock();
        return arbiter::instance_of(
            [&](std::string_view address) -> std::shared_ptr<const door::LiveSpace> {
                return d ? live_space(*d, address) : nullptr;
            },
            line);
    }

    const std::weak_ptr<Daemon> daemon_;
    const KeyReader keys_;
};

}  // namespace

std::shared_ptr<arbiter::Host> sessions_host(Daemon& d) {
    return std::make_shared<SessionsHost>(d.me(), key_reader(d), d.frame_logs());
}

}  // namespace tarnwick::daemon
