#pragma once
// A space served at "space" out of a folder of the test's, open to one
// viewer, "did:dht:vi", for tests of what the door makes of a visitor's
// request. Main thread.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "door/endpoint.hpp"
#include "door/live_space.hpp"
#include "fake_daemon.hpp"
#include "sealing.hpp"
#include "store/store.hpp"

namespace tarnwick::door::testing {

// Opens the space's rows in `folder`, serves it in `served` as "space" on
// `daemon`, and signs the viewer in: its live space goes to `live`, the
// viewer's session to `viewer`.
inline void serve_viewer_space(const std::filesystem::path& folder, const std::shared_ptr<FakeDaemon>& daemon,
                               ServedSpaces& served, std::shared_ptr<LiveSpace>& live, std::string& viewer) {
    using tarnwick::testing::key_of;
    auto rows = store::Store::open(folder / "_meta" / "space.jsonl", "door");
    ASSERT_TRUE(rows);
    auto access = std::make_unique<Access>(
        space::Tier::open, roles::MemberList{{roles::Member{"did:dht:vi", roles::Role::viewer, ""}}}, key_of(1));
    live = std::make_shared<LiveSpace>("space", "door", "did:dht:person", folder, space::Space{},
                                       std::make_shared<RowStore>(std::move(*rows)), std::move(access), daemon,
                                       key_of(1));
    viewer = live->access->new_device_session("did:dht:vi", "did:dht:vi", std::nullopt);
    served.spaces.emplace("space", live);
}

}  // namespace tarnwick::door::testing
