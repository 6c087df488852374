// Knocks of an admitted AI agent on the control socket, served by the
// daemon's own listener on its runtime, against what one consists of: the
// `code` request on the same socket plus one read-modify-write of the vault
// row "agents". Interleaved in the same run, medians with their spread.
// Goal: a knock in at most 1.3x its request and vault write.

#include <cstdio>
#include <mutex>
#include <string>

#include "app/control.hpp"
#include "bench_util.hpp"
#include "daemon/agents.hpp"
#include "daemon/runtime.hpp"
#include "live_profile.hpp"
#include "vault/vault.hpp"

namespace tarnwick_bench_agents {

using namespace tarnwick;
using tarnwick::bench::die;
using tarnwick::bench::Timer;

int run(int argc, char** argv) {
    const bool tiny = bench::tiny(argc, argv);
    const int runs = bench::runs(argc, argv);
    const int per_run = tiny ? 2 : 100;
    const bench::BenchProfile profile("agents");
    const auto& d = profile.d;
    auto listener = control::claim(d->dir());
    if (!listener) die(listener.error().message);
    daemon::Runtime runtime(2, 2);
    runtime.post([d, l = std::make_shared<control::Listener>(std::move(*listener))]() mutable {
        control::serve_claimed(std::move(*l), d);
    });
    if (auto admitted = daemon::allow_agent(*d, "bench-agent"); !admitted) die(admitted.error().message);

    const auto knocks = [&] {
        Timer t;
        for (int i = 0; i < per_run; ++i) {
            const auto code = control::request_agent_code(d->dir(), "bench-agent");
            if (!code || !code->has_value() || (*code)->size() != 32) die("a knock got no code");
        }
        return t.seconds() * 1e6 / per_run;
    };
    const auto code_and_write = [&] {
        Timer t;
        for (int i = 0; i < per_run; ++i) {
            const auto code = control::request_code(d->dir());
            if (!code || code->size() != 32) die("no code");
            std::lock_guard lock(d->vault_lock());
            auto row = d->vault().json<json>("agents");
            if (!row) die(row.error().message);
            (*row)["bench-agent"]["last_used"] = i;
            if (auto put = d->vault().put_json("agents", *row); !put) die(put.error().message);
        }
        return t.seconds() * 1e6 / per_run;
    };
    const auto pair = bench::interleave(runs, !tiny, knocks, code_and_write);
    bench::report("agent knock, admitted", "us", pair, "code + vault write");
    return 0;
}

}  // namespace tarnwick_bench_agents

TARNWICK_BENCH_MAIN(agents)
