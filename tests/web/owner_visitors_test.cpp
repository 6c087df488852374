// Who visits the door, through the owner API: each visit as the registry
// keeps it, with the space served at its address, how the visitor is tied
// to the person, the device's name and, in the trial space, who asked for
// the preview it has open.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/daemon.hpp"
#include "daemon/door_here.hpp"
#include "door/live_space.hpp"
#include "door/visitors.hpp"
#include "model/keeper.hpp"
#include "web/roster_fixture.hpp"

namespace tarnwick::web::owner_visitors_test {
namespace {

class OwnerVisitors : public RosterSite {
protected:
    // A visit that made a request at the address, as the door notes it.
    void visit(const std::string& address, std::optional<door::Who> who = std::nullopt,
               std::optional<std::string> frame = std::nullopt, door::Wire wire = door::Wire::door,
               bool relayed = false) {
        auto held = d->door_here().visitors->open(address, wire, relayed);
        d->door_here().visitors->note(door::VisitOf::registered(held->id()), address, who, false, frame);
        held_.push_back(std::move(held));
    }
    static door::Who who(std::string person, std::string signer = "") {
        return door::Who{std::move(person), signer.empty() ? std::string() : std::move(signer), "token"};
    }
    json visits() {
        const Response got = ask("GET", "/owner/api/visitors");
        EXPECT_EQ(got.status, 200) << got.body;
        const json body = json::parse(got.body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body.size() == 1 && body["visits"].is_array()) << got.body;
        return body.is_object() ? body.value("visits", json::array()) : json::array();
    }

    std::vector<std::unique_ptr<door::Held>> held_;
};

TEST_F(OwnerVisitors, NoVisitorsIsAnEmptyList) {
    const Response got = ask("GET", "/owner/api/visitors");
    EXPECT_EQ(said(got), R"(200 {"visits":[]})");
}

TEST_F(OwnerVisitors, EachVisitIsTiedToThePersonAndNamedByTheSpaceServedThere) {
    const std::string garden = own("Garden", 3);
    auto live = raise(garden);
    const std::string member = fresh_did();
    live->access->roster.write(
        [&](roles::MemberList& roster) { roster.members.push_back(roles::Member::make(member, roles::Role::viewer)); });
    // An address the space publishes a link at.
    const std::string link = hail::SigningKey::generate().address();
    live->published.write([&](auto& map) { map[link] = {}; });
    // One of the person's devices, which the keeper names.
    const std::string laptop = hail::SigningKey::generate().address();
    ASSERT_TRUE(d->change_keeper([&](keeper::Keeper& k) {
        k.devices.push_back("did:dht:" + laptop);
        keeper::Device row;
        row.id = laptop;
        row.name = "Laptop";
        k.hardware.push_back(row);
    }));
    const std::string elsewhere = hail::SigningKey::generate().address();

    visit(garden, who(d->user_did(), "did:dht:" + laptop));  // the person, from the laptop
    visit(garden, who("did:dht:" + laptop, "did:dht:" + laptop), std::nullopt, door::Wire::bridge, true);
    visit(garden, who(member, "did:dht:" + laptop));  // a member: no device name
    visit(garden);                                    // not signed in
    visit(link, who(member));                         // through the published link
    visit(elsewhere, who(member));                    // nothing served there: no roster

    const json got = visits();
    ASSERT_EQ(got.size(), 6u) << got.dump();
    struct Want {
        std::string address;
        json space, name;
        bool you;
        std::string tie;
        json device_name;
    };
    const Want want[] = {
        {garden, garden, "Garden", true, "yours", "Laptop"},
        {garden, garden, "Garden", true, "yours", "Laptop"},
        {garden, garden, "Garden", false, "member", nullptr},
        {garden, garden, "Garden", false, "other", nullptr},
        {link, garden, "Garden", false, "member", nullptr},
        {elsewhere, nullptr, nullptr, false, "other", nullptr},
    };
    for (std::size_t i = 0; i < got.size(); ++i) {
        const json& v = got[i];
        SCOPED_TRACE(v.dump());
        EXPECT_EQ(v["address"], want[i].address);
        EXPECT_EQ(v["space"], want[i].space);
        EXPECT_EQ(v["name"], want[i].name);
        EXPECT_EQ(v["you"], want[i].you);
        EXPECT_EQ(v["tie"], want[i].tie);
        EXPECT_EQ(v["device_name"], want[i].device_name);
        EXPECT_TRUE(v["look"].is_null());
    }
    EXPECT_EQ(got[1]["wire"], "bridge");
    EXPECT_EQ(got[1]["relayed"], true);
    EXPECT_EQ(got[0]["relayed"], false);

    // The registry's keys and the six added, in ascending order.
    std::vector<std::string> keys;
    for (const auto& [key, value] : got[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"address", "bytes_in", "bytes_out", "copy", "device", "device_name",
                                              "did", "frames", "idle", "look", "name", "relayed", "since", "space",
                                              "tie", "watching", "wire", "you"}));
    const std::string body = ask("GET", "/owner/api/visitors").body;
    EXPECT_LT(body.find("\"address\""), body.find("\"you\"")) << body;
}

TEST_F(OwnerVisitors, AVisitOfTheTrialSpaceLooksAtWhoAskedForItsPreview) {
    const std::string trial = own("trial", 5, [](space::Space& r) { r.trial = true; });
    auto live = raise(trial);
    const std::string other = own("Other", 6);
    raise(other);
    space::Preview preview;
    preview.frame = "notes";
    preview.since = 1'700'000'000;
    preview.minutes = 30;
    preview.by = "did:dht:asker";
    ASSERT_TRUE(live->rows->lock()->put("owner:" + d->user_did(), "settings/preview/s2", preview.to_text()));
    ASSERT_TRUE(live->rows->lock()->put("owner:" + d->user_did(), "settings/preview/s9", "not a preview"));

    visit(trial, who("did:dht:a"), "s1");  // its frame has no preview
    visit(trial, who("did:dht:b"), "s2");
    visit(trial, who("did:dht:c"), "s9");  // a row that does not read is no preview
    visit(trial);                          // in no frame
    visit(other, who("did:dht:d"), "s2");  // another space: no look at all

    const json got = visits();
    ASSERT_EQ(got.size(), 5u) << got.dump();
    const json want[] = {"", "did:dht:asker", "", "", nullptr};
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i]["look"], want[i]) << got[i].dump();
    EXPECT_EQ(got[1]["frames"], json::array({"s2"}));
}

}  // namespace
}  // namespace tarnwick::web::owner_visitors_test
