// Bringing a daemon up and down: the lines of the start and the stop, the
// chat table moved at start, the card sweep's view of membership, and the
// bounded waits of shutdown.

#include <gtest/gtest.h>

#include <sstream>

#include "daemon/chats/chats.hpp"
#include "daemon/daemon.hpp"
#include "daemon/daemon_fixture.hpp"
#include "daemon/door_here.hpp"
#include "fault_env.hpp"
#include "daemon/shutdown.hpp"
#include "daemon/start.hpp"
#include "daemon/sweeps.hpp"
#include "daemon/sync/sync.hpp"
#include "daemon/ways/ways.hpp"
#include "store/shelf.hpp"
#include "store/store.hpp"
#include "model/space_folders.hpp"
#include "util/async_mutex.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon::start_test {
namespace {

namespace fs = std::filesystem;

TEST(StartLines, OpeningAndOpened) {
    // Standard output is not a terminal under the test runner: no colour.
    EXPECT_EQ(opening_line("work", 1, 1), "work: opening 1 of 1 door\xE2\x80\xA6\n");
    EXPECT_EQ(opening_line("work", 1, 2), "work: opening 1 of 2 doors\xE2\x80\xA6\n");
    EXPECT_EQ(opened_line("work", 1, 1), "work: 1 door now open \xE2\x9C\x93\n");
    EXPECT_EQ(opened_line("work", 1, 2), "work: 1 of 2 doors opened \xE2\x80\x94 see the errors above\n");
    EXPECT_EQ(opened_line("work", 0, 1), "work: 0 of 1 doors opened \xE2\x80\x94 see the errors above\n");
    EXPECT_EQ(closing_line("work", 3), "work: closing 3 doors\xE2\x80\xA6");
    EXPECT_EQ(closed_line("work", 1, 0), "work: 1 door now closed \xE2\x9C\x93");
    EXPECT_EQ(closed_line("work", 2, 1), "work: 2 doors now closed");
}

TEST(StartLines, PublishedBlock) {
    const std::string none = "\n  no spaces published \xE2\x80\x94 use the control room, or `tarnwick serve <folder>`\n";
    const std::string local = "  lookups  : none \xE2\x80\x94 records served locally at /r/<address> only\n";
    EXPECT_EQ(published_block({}, "http://b", {}, true), none + local);
    EXPECT_EQ(published_block({}, "http://b", {"https://r1", "https://r2"}, false),
              none + "  lookups  : https://r1, https://r2\n");
    const std::vector<SpaceInfo> opened = {json{{"home", true}, {"link_fragment", "h"}},
                                           json{{"home", false}, {"link_fragment", "abc"}}};
    EXPECT_EQ(published_block(opened, "http://b", {}, false), local);
    const std::string shown = published_block(opened, "http://b", {}, true);
    EXPECT_NE(shown.find("\n  link     : http://b/v/abc\n"), std::string::npos);
    EXPECT_EQ(shown.find("/v/h\n"), std::string::npos);  // never the home
}

TEST(StartLines, ServedSpaceName) {
    EXPECT_EQ(served_space_name("/home/me/Photos"), "Photos");
    EXPECT_EQ(served_space_name("/home/me/Photos/"), "Photos");
    EXPECT_EQ(served_space_name("/"), "Shared");
}

class ChatTable : public testing::TempFolderTest {
protected:
    door::ShelfPaths paths(const fs::path& folder) {
        auto p = door::shelf_paths(folder, door::Shelf{door::Shelf::Table{"messages.chat"}});
        EXPECT_TRUE(p);
        return *p;
    }
    void write(const fs::path& folder, const std::string& replica, const std::string& key) {
        const auto p = paths(folder);
        fs::create_directories(p.log.parent_path());
        auto store = store::Store::open_at(p.log, p.meta, replica);
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->put("did:dht:someone", key, "hello"));
    }
    std::vector<std::string> keys(const fs::path& folder) {
        const auto p = paths(folder);
        auto store = store::Store::open_at(p.log, p.meta, "reader");
        std::vector<std::string> out;
        if (!store) return out;
        for (const auto& op : store->list("")) out.emplace_back(op.key);
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path copy = temp() / "copy";
    fs::path target = temp() / "target";
};

TEST_F(ChatTable, MergesIntoATableTheTargetAlreadyHas) {
    write(copy, "theirs", "m/1");
    write(target, "mine", "m/2");
    ASSERT_TRUE(move_chat_table(copy, target));
    EXPECT_EQ(keys(target), (std::vector<std::string>{"m/1", "m/2"}));
    EXPECT_FALSE(fs::exists(paths(copy).log));
}

TEST_F(ChatTable, MovesWholeIntoATargetWithout) {
    write(copy, "theirs", "m/1");
    fs::create_directories(target);
    ASSERT_TRUE(move_chat_table(copy, target));
    EXPECT_EQ(keys(target), (std::vector<std::string>{"m/1"}));
    EXPECT_FALSE(fs::exists(paths(copy).log));
}

TEST_F(ChatTable, ACopyWithoutMessagesMovesNothing) {
    fs::create_directories(copy);
    write(target, "mine", "m/2");
    const std::string before = slurp(paths(target).log);
    ASSERT_TRUE(move_chat_table(copy, target));
    EXPECT_EQ(slurp(paths(target).log), before);
}

TEST_F(ChatTable, ACopyWithMessagesTheTargetWillNotTakeStays) {
    write(copy, "theirs", "m/1");
    write(target, "mine", "m/2");
    // Two years behind the messages' stamps, the merge passes them over.
    testing::TickEnv behind(Env::system().now_ms() - 2ull * 365 * 86'400'000);
    auto moved = move_chat_table(copy, target, behind);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message, "1 of its messages could not be taken in yet; the copy stays");
    EXPECT_TRUE(fs::exists(paths(copy).log));
    EXPECT_EQ(keys(target), (std::vector<std::string>{"m/2"}));
}

TEST_F(ChatTable, AnUnreadableCopyStaysWhereItWas) {
    write(target, "mine", "m/2");
    spill(paths(copy).log, "{\"not\":\"an op\"}\n{\"nor\":\"this\"}\n");
    EXPECT_FALSE(move_chat_table(copy, target));
    EXPECT_TRUE(fs::exists(paths(copy).log));
    EXPECT_EQ(keys(target), (std::vector<std::string>{"m/2"}));
}

TEST(CardSweep, MembershipKeepsWhatCannotBeRead) {
    const auto members = [](std::string_view address) -> Result<std::vector<std::string>> {
        if (address == "gone") return fail(ErrorKind::not_found, "no such space here");
        if (address == "broken") return fail(ErrorKind::corrupt, "the roster cannot be read");
        return std::vector<std::string>{"did:dht:ann"};
    };
    const CardTest keeps = membership_test({"gone", "broken", "here"}, members);
    EXPECT_FALSE(keeps("gone", "did:dht:ann"));    // not held here: the card loses it
    EXPECT_TRUE(keeps("broken", "did:dht:bob"));   // unreadable: every card keeps it
    EXPECT_TRUE(keeps("here", "did:dht:ann"));
    EXPECT_FALSE(keeps("here", "did:dht:bob"));    // no longer a member
    EXPECT_FALSE(keeps("unlisted", "did:dht:ann"));
}

class StartAll : public testing::DaemonTest {
protected:
    fs::path space_at(const std::string& under, const std::string& name, std::uint64_t index, bool online,
                      bool home = false, std::optional<std::string> chat = {}, std::optional<std::string> copy_of = {}) {
        auto record = space::Space::make(index, name);
        record.online = online;
        record.home = home;
        record.chat = std::move(chat);
        if (copy_of) {
            space::Replica replica;
            replica.address = *copy_of;
            record.replica = replica;
        }
        const fs::path folder = profile() / under / name;
        EXPECT_TRUE(record.save(folder));
        return folder;
    }
};

TEST_F(StartAll, EverySpaceThatCannotOpenIsCountedAndNamed) {
    space_at("spaces", "one", 1, true);
    space_at("spaces", "two", 2, false);
    space_at("spaces", "home", 3, true, true);
    auto d = make();
    ASSERT_TRUE(d);
    std::ostringstream out;
    ::testing::internal::CaptureStderr();
    const auto opened = start_all(*d, out);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(d->opening.load(), 0u);
    EXPECT_EQ(out.str(), "work: opening 2 of 3 doors\xE2\x80\xA6\n"
                         "work: 0 of 2 doors opened \xE2\x80\x94 see the errors above\n");
    // Home first, though it comes last by index.
    const auto home = err.find("could not open " + *address_of_index(*d, 3) + ": ");
    const auto one = err.find("could not open " + *address_of_index(*d, 1) + ": ");
    ASSERT_NE(home, std::string::npos) << err;
    ASSERT_NE(one, std::string::npos) << err;
    EXPECT_LT(home, one);
    EXPECT_EQ(err.find("could not open " + *address_of_index(*d, 2)), std::string::npos);
}

// A stream that notes, at each flush, whether the door answered "not yet"
// for addresses it does not serve at that moment.
class NotingOpening : public std::stringbuf {
public:
    explicit NotingOpening(std::shared_ptr<door::ServedSpaces> served) : served_(std::move(served)) {}
    std::vector<bool> notes;

protected:
    int sync() override {
        std::lock_guard lock(served_->mutex);
        notes.push_back(served_->opening);
        return 0;
    }

private:
    std::shared_ptr<door::ServedSpaces> served_;
};

// While the start opens the spaces, a peer that hails one not open yet is
// told "not yet"; once they are open (the "opened" line), an unknown
// address is "not served" again.
TEST_F(StartAll, TheDoorSaysNotYetOnlyWhileTheSpacesOpen) {
    space_at("spaces", "one", 1, true);
    auto d = make();
    ASSERT_TRUE(d);
    NotingOpening noting(d->door_here().served);
    std::ostream out(&noting);
    StartTask task;
    ::testing::internal::CaptureStderr();
    run_start_task(d, StartInputs{}, task, out);
    (void)::testing::internal::GetCapturedStderr();
    // The opening line, the opened line, then the published block.
    EXPECT_EQ(noting.notes, (std::vector<bool>{true, true, false})) << noting.str();
}

TEST_F(StartAll, NothingOnlineSaysNothing) {
    auto d = make();
    ASSERT_TRUE(d);
    std::ostringstream out;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(start_all(*d, out).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(out.str(), "");
}

TEST_F(StartAll, AChatHeldAsACopyMovesIntoTheOwnChatWithoutLosingEither) {
    space_at("spaces", "home", 1, true, true);
    const fs::path own = space_at("chats", "own-chat", 2, true, false, "c1");
    const fs::path copy = space_at("chats", "their-chat", 3, false, false, "c1", "theiraddress");
    const auto table = [](const fs::path& folder) {
        return *door::shelf_paths(folder, door::Shelf{door::Shelf::Table{"messages.chat"}});
    };
    for (const auto& [folder, replica] : {std::pair{own, "own"}, std::pair{copy, "copy"}}) {
        auto store = store::Store::open_at(table(folder).log, table(folder).meta, replica);  // a device each
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->put("did:dht:someone", std::string("m/") + replica, "hello"));
    }
    clock.advance(std::chrono::milliseconds(Env::system().now_ms() - clock.now_ms()));  // the messages' own time
    auto d = make();
    ASSERT_TRUE(d);
    ::testing::internal::CaptureStderr();
    settle_chats(*d);
    const std::string err = ::testing::internal::GetCapturedStderr();
    auto merged = store::Store::open_at(table(own).log, table(own).meta, "r");
    ASSERT_TRUE(merged);
    EXPECT_TRUE(merged->get("m/own"));
    EXPECT_TRUE(merged->get("m/copy")) << err;
    // Only then is the copy forgotten.
    EXPECT_FALSE(fs::exists(copy)) << err;
    EXPECT_EQ(err.find("chat theiraddress: "), std::string::npos) << err;
}

class Shutdown : public testing::DaemonTest {};

TEST_F(Shutdown, AnExchangeThatHoldsItsTurnDelaysItOnlyToTheLimit) {
    auto d = make();
    ASSERT_TRUE(d);
    auto turn = exchange_turn(d->turns(), "space-a");
    std::optional<AsyncMutex::Guard> held;
    turn->lock([&held](AsyncMutex::Guard guard) { held.emplace(std::move(guard)); });
    ASSERT_TRUE(held);  // an exchange that never ends
    ShutdownLimits limits;
    limits.exchanges = std::chrono::milliseconds(20);
    shutdown(*d, limits);
    EXPECT_TRUE(d->stopping.load());
    // The vault is closed: its lock is free and writes are refused.
    EXPECT_FALSE(d->vault().put("after", as_bytes(std::string_view("x"))));
    auto reopened = vault::Vault::open(profile());
    EXPECT_TRUE(reopened) << reopened.error().message;
}

TEST_F(Shutdown, WaitsForARunningExchange) {
    auto d = make();
    ASSERT_TRUE(d);
    auto turn = exchange_turn(d->turns(), "space-a");
    std::optional<AsyncMutex::Guard> held;
    turn->lock([&held](AsyncMutex::Guard guard) { held.emplace(std::move(guard)); });
    std::atomic<bool> released{false};
    std::thread exchange([&] {
        // Ends the exchange once shutdown waits for its turn.
        while (!d->stopping.load()) std::this_thread::yield();
        released.store(true);
        held.reset();
    });
    shutdown(*d);
    EXPECT_TRUE(released.load());  // it returned only after the exchange let go
    exchange.join();
}

}  // namespace
}  // namespace tarnwick::daemon::start_test
