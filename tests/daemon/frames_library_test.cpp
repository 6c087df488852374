// The library as the daemon lists it: each frame's sessions in the
// person's spaces (a trial space's as being tried, copies of others' spaces
// not at all), whether what a frame needs is at hand from its named keys or
// a local port, and the test of a default frame's id.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "daemon/frames/library.hpp"
#include "daemon/keys_read.hpp"
#include "daemon/spaces_fixture.hpp"
#include "temp_folder.hpp"
#include "util/json.hpp"

namespace tarnwick::daemon::frames_library_test {
namespace {

namespace fs = std::filesystem;

using testing::ScopedEnv;

// A socket on 127.0.0.1 that listens (or, closed at once, a port that
// most likely does not answer).
class LoopbackPort {
public:
    // The address is zeroed, so bind asks for port 0 and the kernel picks a free one; getsockname
    // then reads back which. The number is kept in port_ even when the socket is closed at once,
    // so a test can still name a port nobody listens on.
    explicit LoopbackPort(bool listening) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        socklen_t length = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length);
        // The kernel gives the port in network byte order; the manifests need it as a plain
        // number.
        port_ = ntohs(addr.sin_port);
        if (listening) EXPECT_EQ(::listen(fd_, 4), 0);
        else close_now();
    }
    ~LoopbackPort() { close_now(); }
    // A copy would hold the same descriptor and close it a second time.
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    void close_now() {
        if (fd_ >= 0) ::close(fd_);
        // The destructor runs close_now() again after a constructor that already closed; -1 turns
        // that second call into nothing, so a descriptor since reused elsewhere is not closed.
        fd_ = -1;
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

space::Session library_session(std::string id, std::string frame) {
    space::Session s;
    s.id = std::move(id);
    s.frame = std::move(frame);
    return s;
}

class FramesLibraryTest : public testing::SpacesTest {
protected:
    // The folder's name is the frame's id; the manifests written here carry none.
    void frame(const std::string& id, const std::string& manifest) {
        testing::spill(profile() / "frames" / id / "frame.json", manifest);
    }
    // The pointer leads into the vector given, so it holds only while that vector lives. A missing
    // id marks the test failed and gives null, so callers check before they read.
    const library::Offer* find(const std::vector<library::Offer>& offers, const std::string& id) {
        for (const auto& offer : offers)
            if (offer.id == id) return &offer;
        ADD_FAILURE() << "no offer " << id;
        return nullptr;
    }

    // A shipped root of the test's own; it is missing, so only the control
    // room is listed from it, with the default manifest.
    ScopedEnv shipped{"TARNWICK1_FRAMES", (temp() / "shipped").c_str()};
};

TEST_F(FramesLibraryTest, InstancesAreOnePerSessionOfTheOwnSpacesAndTheTrialSpaceCountsAsTrying) {
    frame("wheel", R"({"name":"Wheel","kind":"space"})");
    frame("week", R"({"name":"Week"})");
    const auto first = own("first", 1, [](space::Space& r) {
        // The session "f" names no frame, so it must add to no offer.
        r.sessions = {library_session("s1", "wheel"), library_session("s2", "wheel"), library_session("f", "")};
    });
    const auto second = own("second", 2, [](space::Space& r) { r.sessions = {library_session("s3", "wheel")}; });
    own("trial", 3, [](space::Space& r) {
        r.trial = true;
        r.sessions = {library_session("t1", "week")};
    });
    // This session also runs "wheel", but in a copy of another person's space: counted, it would
    // be a fourth instance below.
    copy("theirs", std::string(52, 'y'), [](space::Space& r) { r.sessions = {library_session("c1", "wheel")}; });

    const auto offers = library(*d);
    ASSERT_EQ(offers.size(), 3u) << "with the control room";
    const auto* wheel = find(offers, "wheel");
    const auto* week = find(offers, "week");
    ASSERT_TRUE(wheel && week);
    // The list has one entry per session, not per space: "first" stands twice for s1 and s2, then
    // "second" once for s3.
    EXPECT_EQ(wheel->instances, (std::vector<std::string>{first, first, second}));
    EXPECT_FALSE(wheel->trying);
    EXPECT_TRUE(week->instances.empty());
    EXPECT_TRUE(week->trying);
    EXPECT_EQ(wheel->usage, usage::Summary{}) << "use is counted by the tools, not built yet";
    // The manifest names no keys, so readiness is left unsaid rather than false.
    EXPECT_EQ(wheel->ready, std::nullopt);
    // One entry read alone is the listing's.
    for (const auto& offer : offers) {
        const auto entry = library_entry(*d, offer.id);
        ASSERT_TRUE(entry) << offer.id;
        // Comparing the JSON text checks each field written there at once, so the single read
        // cannot drift from the listing.
        EXPECT_EQ(to_compact(library::to_json(*entry)), to_compact(library::to_json(offer)));
    }
    EXPECT_FALSE(library_entry(*d, "absent"));
}

TEST_F(FramesLibraryTest, ReadyComesFromTheNamedKeysElseFromALocalPortAndIsNullWithoutKeys) {
    LoopbackPort open(true);
    LoopbackPort shut(false);
    keys::KeyMap held;
    held["weather"].value = "secret";
    // An entry with a description but no value: the vault knows the name, yet the key is not at
    // hand, which the case "unfilled_key" expects as false.
    held["unfilled"].description = "asked for, never filled in";
    {
        // The inner block ends the lock right after the keys are stored, before the library is
        // read.
        std::lock_guard lock(d->vault_lock());
        ASSERT_TRUE(keys::store(d->vault(), held));
    }
    // Both arguments are pasted in as raw JSON, so callers bring their own quotes and commas;
    // empty strings give an empty object and an empty list.
    const auto tandem = [](const std::string& keys, const std::string& net) {
        return R"({"frame_type":"tandem","permissions_backend":{"keys":{)" + keys + R"(},"net":[)" + net + "]}}";
    };
    const std::string at_open = "\"localhost:" + std::to_string(open.port()) + "\"";
    const std::string at_shut = "\"127.0.0.1:" + std::to_string(shut.port()) + "\"";
    struct Case {
        std::string id;
        std::string manifest;
        std::optional<bool> ready;
    };
    // An open port alone says nothing without keys (the first case gives null). "product_key"
    // names two keys that the vault was not given and still counts as ready. With "other" missing,
    // the ports decide: shut then open gives true, so a port that does not answer does not end the
    // search, and shut alone gives false.
    const std::vector<Case> cases = {
        {"no_keys_with_port", tandem("", at_open), std::nullopt},
        {"product_key", tandem(R"("openai":"a","tarnwick":"b")", ""), true},
        {"held_key", tandem(R"("weather":"w")", ""), true},
        {"unfilled_key", tandem(R"("unfilled":"u")", ""), false},
        {"missing_key", tandem(R"("other":"o")", ""), false},
        {"missing_key_open_port", tandem(R"("other":"o")", at_shut + "," + at_open), true},
        {"missing_key_shut_port", tandem(R"("other":"o")", at_shut), false},
    };
    for (const auto& c : cases) frame(c.id, c.manifest);
    const auto offers = library(*d);
    ASSERT_EQ(offers.size(), cases.size() + 1) << "with the control room";
    for (const auto& c : cases) {
        if (const auto* offer = find(offers, c.id)) {
            EXPECT_EQ(offer->ready, c.ready) << c.id;
        }
        EXPECT_EQ(library_entry(*d, c.id)->ready, c.ready) << c.id << ", read alone";
    }
}

TEST_F(FramesLibraryTest, ALibraryHasAFrameOfAnIdOnlyWhenItPresentsAsTheKindAsked) {
    frame("tiles", R"({"name":"Tiles","kind":"home"})");
    frame("plain", R"({"name":"Plain"})");
    EXPECT_TRUE(library_has(profile(), "tiles", library::Presents::home));
    EXPECT_FALSE(library_has(profile(), "tiles", library::Presents::space));
    EXPECT_FALSE(library_has(profile(), "plain", library::Presents::space)) << "no kind is no kind";
    // An id with no folder is answered with false, not with an error.
    EXPECT_FALSE(library_has(profile(), "gone", library::Presents::home));
}

}  // namespace
}  // namespace tarnwick::daemon::frames_library_test
