#pragma once
// The real door over QUIC in a peer test program: spaces raised in this
// program are put in its served map and the fake daemon's, and its blocking
// work runs on two threads of its own.

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "door/endpoint.hpp"
#include "door/fake_daemon.hpp"
#include "peer_test_util.hpp"
#include "store/staging.hpp"
#include "temp_folder.hpp"

namespace tarnwick::peer::test {

class RealDoorTest : public PeerTest {
protected:
    ~RealDoorTest() override { shut(); }

    // Closes the door, waits for its work and lets the spaces go: a fixture
    // whose spaces use its own members (a clock) shuts before they go.
    void shut() {
        if (door) door->close();
        pool.join();
        daemon->spaces.clear();
        std::lock_guard lock(served->mutex);
        served->spaces.clear();
    }

    // A space's folder with its "_meta" folder made; its rows are
    // "_meta/space.jsonl".
    std::filesystem::path space_folder(const std::string& address) {
        const auto folder = temp.path() / address;
        std::filesystem::create_directories(folder / "_meta");
        return folder;
    }

    // The door serves `live` at its address, and the daemon knows it.
    void serve(const std::shared_ptr<door::LiveSpace>& live) {
        daemon->spaces[live->address] = live;
        std::lock_guard lock(served->mutex);
        served->spaces[live->address] = live;
    }

    void open_door(std::vector<std::string> hosts = {"localhost", "127.0.0.1"}) {
        auto opened = door::Door::open(io(), served, 0, std::move(hosts), net::test::test_cert(),
                                       [this](std::function<void()> work) { boost::asio::post(pool, std::move(work)); });
        ASSERT_TRUE(opened) << opened.error().message;
        door = *opened;
        door->serve();
    }

    // The door's blocking threads: enough for the parts a sender keeps in
    // flight to be written side by side.
    boost::asio::thread_pool pool{5};
    tarnwick::testing::TempFolder temp;
    std::shared_ptr<door::testing::FakeDaemon> daemon = std::make_shared<door::testing::FakeDaemon>();
    std::shared_ptr<door::ServedSpaces> served = std::make_shared<door::ServedSpaces>();
    std::optional<door::Door> door;
};

}  // namespace tarnwick::peer::test
