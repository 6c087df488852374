// Hosts of multi-host sessions: this device starts a shared session when
// its offer and host rows stand beside a multi-host seat row and its
// folder is unchanged, and stops it when its host row goes.

#include <gtest/gtest.h>

#include "daemon/devices/devices.hpp"
#include "daemon/rows/row_writes.hpp"
#include "daemon/seats/hosts.hpp"
#include "daemon/spaces/record_edits.hpp"
#include "daemon/seats/seats.hpp"
#include "rows/multihost.hpp"
#include "spaces_fixture.hpp"

namespace tarnwick::daemon::hosts_test {
namespace {

// Runs settle_hosts_with against callbacks that write down each stop, source, start and reconcile,
// so a test can compare the exact order of effects. Rows go into the record of one space, a test
// settles, and then it looks at the calls and at the sessions in the saved record. The fields fp
// and tandem steer what the callbacks answer and may change between two settles. Stopping really
// edits the record, so the next settle sees the session gone, while start and reconcile only log.
class Hosts : public testing::SpacesTest {
protected:
    void SetUp() override {
        SpacesTest::SetUp();
        address = own("team", 4);
        me = device_name(*d);
    }
    // The callbacks capture the fixture itself, so they read fp and tandem when called, not when
    // built, and must not outlive the test.
    Hosting recording() {
        Hosting out;
        out.stop_here = [this](const std::string& id) -> Result<void> {
            calls.push_back("stop " + id);
            auto edited = edit_space(*d, address, [&](space::Space& r) {
                r.drop_session(id);
                return true;
            });
            if (!edited) return std::unexpected(edited.error());
            return {};
        };
        out.source = [this](const std::filesystem::path&, const space::Session& s) -> Result<Hosting::Source> {
            // Logs the path the session already carries, so "source s1 apps/s1" proves that the
            // offer's path was taken over before the source was asked for.
            calls.push_back("source " + s.id + " " + s.path.value_or(""));
            return Hosting::Source{"/code", tandem};
        };
        // Not logged, so the expected call lists say nothing of when the folder is fingerprinted.
        out.fingerprint = [this](const std::filesystem::path&) -> Result<std::string> { return fp; };
        out.start = [this](const space::Session& s) -> Result<void> {
            calls.push_back("start " + s.id);
            return {};
        };
        out.reconcile = [this]() -> Result<void> {
            calls.push_back("reconcile");
            return {};
        };
        return out;
    }
    void multi(const std::string& id) {
        ASSERT_TRUE(write_row(*d, address, "seat/" + id, R"({"address":"seataddress","by":"did:dht:x","multi":true})"));
    }
    void offer(const std::string& id, const std::string& device) {
        ASSERT_TRUE(write_row(*d, address, multihost::offer_key(id, device), multihost::OfferRow{"apps/" + id, "F"}.to_text()));
    }
    // With stands false the row is written with nullopt instead of a text, which is how a test
    // takes the host row away.
    void host(const std::string& id, const std::string& device, bool stands = true) {
        ASSERT_TRUE(write_row(*d, address, multihost::host_key(id, device),
                              stands ? std::optional<std::string>("{}") : std::nullopt));
    }
    std::vector<std::string> settle() {
        // Cleared first, so the returned list covers this one settle and an empty list means it
        // did nothing that is logged.
        calls.clear();
        EXPECT_TRUE(settle_hosts_with(*d, address, recording()));
        return calls;
    }
    space::Space record() { return *space::Space::load(folder_of("team"), clock); }
    // The pointer leads into r, so a caller that reads through it must keep the record in a
    // variable; a temporary will do for a mere null check.
    const space::Session* session(const space::Space& r, const std::string& id) {
        for (const auto& s : r.sessions)
            if (s.id == id) return &s;
        return nullptr;
    }

    std::string address;
    std::string me;
    std::string fp = "F";
    bool tandem = true;
    std::vector<std::string> calls;
};

TEST_F(Hosts, OnlyThisDevicesStandingHostRowStartsASession) {
    multi("s1");
    offer("s1", me);
    EXPECT_TRUE(settle().empty());  // an offer without its host row
    offer("s1", d->user_did() + "#otherdevice");
    host("s1", d->user_did() + "#otherdevice");
    EXPECT_TRUE(settle().empty());  // another device hosts it
    offer("s2", me);
    host("s2", me);  // no multi-host seat row for s2
    EXPECT_TRUE(settle().empty());

    host("s1", me);
    EXPECT_EQ(settle(), (std::vector<std::string>{"source s1 apps/s1", "reconcile"}));  // not served: no start
    auto saved = record();
    const auto* started = session(saved, "s1");
    ASSERT_TRUE(started);
    EXPECT_EQ(started->approved, "F");  // a tandem frame runs the offered code
    EXPECT_EQ(started->path, "apps/s1");
    EXPECT_TRUE(saved.seat("s1"));
    EXPECT_TRUE(settle().empty());  // already running: nothing again

    host("s1", me, false);
    EXPECT_EQ(settle(), (std::vector<std::string>{"stop s1", "reconcile"}));
    EXPECT_FALSE(session(record(), "s1"));
}

TEST_F(Hosts, AChangedFolderOrAStaticFrameAndAServedSpace) {
    multi("s1");
    offer("s1", me);
    host("s1", me);
    fp = "G";
    ::testing::internal::CaptureStderr();
    // The offer holds "F" and the folder now gives "G", so settling ends after the source call,
    // without even a reconcile.
    EXPECT_EQ(settle(), (std::vector<std::string>{"source s1 apps/s1"}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              address + ": hosting s1: the folder changed since this device was offered: offer it again\n");
    EXPECT_FALSE(session(record(), "s1"));

    fp = "F";
    tandem = false;
    // Held to the end of the test so that the space is served while it settles; that is what adds
    // "start s1" before the reconcile.
    auto live = raise(address);
    EXPECT_EQ(settle(), (std::vector<std::string>{"source s1 apps/s1", "start s1", "reconcile"}));
    const auto saved = record();
    ASSERT_TRUE(session(saved, "s1"));
    // The fingerprint matched here too, but a frame that is not tandem gets no approved code.
    EXPECT_FALSE(session(saved, "s1")->approved);
}

}  // namespace
}  // namespace tarnwick::daemon::hosts_test
