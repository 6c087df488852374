#pragma once
// A daemon whose profile holds spaces made on disk as the tests need them:
// own spaces (their keys written down as the seed derives them), copies of
// other people's spaces, and live spaces served by hand as raising them
// will; with the rows of a log read back whole.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/daemon_fixture.hpp"
#include "daemon/door_here.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/ways/ways.hpp"
#include "door/live_space.hpp"
#include "store/store.hpp"
#include "vault/vault.hpp"

namespace tarnwick::testing {

class SpacesTest : public DaemonTest {
protected:
    using Shape = std::function<void(space::Space&)>;

    void SetUp() override { d = make(); }

    // An own space of that index under spaces/<name>; its address.
    std::string own(const std::string& name, std::uint64_t index, const Shape& shape = {}) {
        auto record = space::Space::make(index, name, clock);
        if (shape) shape(record);
        EXPECT_TRUE(record.save(folder_of(name), clock));
        const auto key = d->vault().seed()->frame_key(index);
        EXPECT_TRUE(d->vault().put("space_key/" + std::to_string(index), key.secret().view()));
        return key.address();
    }
    // A copy of someone else's space at that address under spaces/<name>.
    void copy(const std::string& name, const std::string& address, const Shape& shape = {}) {
        auto record = space::Space::make(900, name, clock);
        record.replica = space::Replica{};
        record.replica->address = address;
        record.replica->role = roles::Role::collaborator;
        if (shape) shape(record);
        EXPECT_TRUE(record.save(folder_of(name), clock));
    }
    std::filesystem::path folder_of(const std::string& name) const { return profile() / "spaces" / name; }

    // Serves the space kept here at the address, as raising it will.
    std::shared_ptr<door::LiveSpace> raise(const std::string& address) {
        auto kept = daemon::space_any(*d, address);
        EXPECT_TRUE(kept) << kept.error().message;
        const auto paths = door::shelf_paths(kept->folder, door::Shelf{door::Shelf::Rows{}});
        // Shared as the daemon shares every log it opens: one store per log.
        auto rows = daemon::shared_log(*d, *paths);
        EXPECT_TRUE(rows);
        auto access = std::make_unique<door::Access>(kept->record.tier, roles::MemberList{}, std::nullopt);
        auto live = std::make_shared<door::LiveSpace>(address, daemon::device_did(*d), d->user_did(), kept->folder,
                                                      kept->record, *rows, std::move(access), daemon::daemon_link(*d),
                                                      std::nullopt);
        daemon::serve_live(*d, live);
        return live;
    }

    // Every op of a log file, in log order.
    static std::vector<store::Op> ops_in(const std::filesystem::path& log) {
        std::error_code ec;
        if (!std::filesystem::exists(log, ec)) return {};
        std::ifstream in(log, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto ops = store::read_log(bytes);
        EXPECT_TRUE(ops);
        return ops ? *ops : std::vector<store::Op>{};
    }
    std::vector<store::Op> rows_of(const std::string& name) const {
        return ops_in(folder_of(name) / "_meta" / "space.jsonl");
    }
    // The last op of a log with that key, or none.
    static std::optional<store::Op> last(const std::vector<store::Op>& ops, const std::string& key) {
        std::optional<store::Op> found;
        for (const auto& op : ops)
            if (op.key == key) found = op;
        return found;
    }

    std::shared_ptr<daemon::Daemon> d;
};

}  // namespace tarnwick::testing
