#pragma once
// A daemon with three own spaces (a members space, an own space and the
// home), a frame library written as the tests need it, the change feed's
// "spaces" notices counted, and the real Deno at hand for code that runs.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/spaces/spaces.hpp"
#include "spaces_fixture.hpp"

namespace tarnwick::daemon::testing_sessions {

namespace fs = std::filesystem;
using tarnwick::testing::slurp;
using tarnwick::testing::spill;

constexpr std::string_view k_echo_ts = R"(export default {
  async fetch(request, ctx) { return new Response("here"); },
};
)";

struct SessionEdits : testing::SpacesTest {
    void SetUp() override {
        SpacesTest::SetUp();
        address = own("plain", 3, [](space::Space& r) { r.tier = space::Tier::members; });
        mine = own("mine", 5, [](space::Space& r) { r.tier = space::Tier::own; });
        home = own("home", 4, [](space::Space& r) {
            r.home = true;
            r.tier = space::Tier::own;
        });
        folder = folder_of("plain");
        changes.emplace(d->feed().changes.subscribe());
    }
    void library_frame(const std::string& id, std::string_view manifest, bool code = false) {
        spill(profile() / "frames" / id / "frame.json", manifest);
        if (!code) return;
        spill(profile() / "frames" / id / "frame.ts", k_echo_ts);
        spill(profile() / "frames" / id / "public" / "index.html", "<p>");
    }
    void real_arbiter() {
        deno.emplace("TARNWICK1_DENO", TARNWICK_DENO);
        script.emplace("TARNWICK1_ARBITER", TARNWICK_ARBITER_SCRIPT);
        deno_dir.emplace("DENO_DIR", (temp() / "deno-dir").c_str());
    }
    space::Space record(const std::string& name = "plain") { return *space::Space::load(folder_of(name)); }
    std::string meta(const std::string& name = "plain") { return slurp(folder_of(name) / "_meta" / "space.json"); }
    void put_record(const std::string& name, const std::function<void(space::Space&)>& change) {
        auto r = record(name);
        change(r);
        ASSERT_TRUE(r.save(folder_of(name), clock));
    }
    int spaces_told() {
        int n = 0;
        for (;;) {
            auto got = changes->try_receive();
            auto* text = std::get_if<std::string>(&got);
            if (!text) return n;
            if (*text == "spaces") ++n;
        }
    }
    // The keys of the row ops written since `from`, with "-" before a
    // deletion, in the order of writing.
    std::vector<std::string> written_since(const std::string& name, std::size_t from) {
        std::vector<std::string> out;
        const auto ops = rows_of(name);
        for (std::size_t i = from; i < ops.size(); ++i) out.push_back((ops[i].value ? "" : "-") + ops[i].key);
        return out;
    }

    std::string address, mine, home;
    fs::path folder;
    std::optional<testing::ScopedEnv> deno, script, deno_dir;
    std::optional<Broadcast<std::string>::Receiver> changes;
};

}  // namespace tarnwick::daemon::testing_sessions
