// The person's pointers through the owner API, in process: the list from
// the keeper record, the name rule before the live-link check, dropping by
// any spelling that folds to the name, and the targets and a pointer put
// answering through that check once a live space publishes a link.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/published/things.hpp"
#include "daemon/spaces_fixture.hpp"
#include "model/keeper.hpp"
#include "model/pairing_links.hpp"
#include "web/owner_pointers.hpp"
#include "web_fixture.hpp"

namespace tarnwick::web::owner_pointers_test {
namespace {

using testing::as;

std::string pointer_answer(const Response& answer) { return std::to_string(answer.status) + " " + answer.body; }

class OwnerPointers : public testing::SpacesTest {
protected:
    void SetUp() override {
        SpacesTest::SetUp();
        ASSERT_TRUE(d);
        site = full_router(d, timers.after());
        ASSERT_TRUE(d->change_keeper([](keeper::Keeper& record) {
            record.pointers["garden"] = keeper::Pointer{"a-space", "#a-space", "My garden", "", true};
            record.pointers["notes"] = keeper::Pointer{"b-space", "#b-space:key/n", "", "kept", false};
        }));
    }
    Response ask(std::string method, const std::string& under, std::string body = {}) {
        Request r;
        r.method = std::move(method);
        r.target = "/owner/api/pointers" + under;
        r.body = std::move(body);
        r.peer = "127.0.0.1";
        r.headers.emplace_back("Content-Type", "application/json");
        r.principal = as(daemon::Grant::local);
        std::optional<Response> answer;
        site->serve(std::move(r), [&answer](Response got) { answer = std::move(got); });
        EXPECT_TRUE(answer) << "no answer to " << under;
        return answer ? std::move(*answer) : Response{0, {}, {}};
    }

    testing::HandTimers timers;
    std::shared_ptr<Site> site;
};

TEST_F(OwnerPointers, TheListIsTheKeepersPointersByName) {
    EXPECT_EQ(pointer_answer(ask("GET", "")),
              R"(200 {"pointers":{"garden":{"description":"","public":true,"space":"a-space","title":"My garden",)"
              R"("url":"#a-space"},"notes":{"description":"kept","public":false,"space":"b-space","title":"",)"
              R"("url":"#b-space:key/n"}},"site":""})");
}

TEST_F(OwnerPointers, TheNameRuleComesBeforeTheLinkCheck) {
    const std::string body = R"({"space":"a-space","url":"#a-space"})";
    struct Case {
        std::string name;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"%20.%20", "400 a name is needed"},
        {"1abcd", "400 a name starts with a letter"},
        {"ab-cd", "400 letters and digits only"},
        {"abc", "400 at least four characters"},
        {std::string(51, 'a'), "400 at most fifty characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(pointer_answer(ask("PUT", "/" + c.name, body)), c.answer) << c.name;
    // A good name reaches the live-link check, which knows no such space.
    const Response checked = ask("PUT", "/%20My.Garden2%20", body);
    EXPECT_EQ(pointer_answer(checked), "400 no space at a-space on this device");
    EXPECT_EQ(ask("PUT", "/garden", R"({"url":"#a-space"})").status, 422);
    EXPECT_EQ(d->keeper().pointers.size(), 2u);
    EXPECT_FALSE(d->keeper().pointers.contains("mygarden2"));
}

TEST_F(OwnerPointers, DroppingFindsTheFoldedName) {
    EXPECT_EQ(pointer_answer(ask("DELETE", "/%20Gar.DEN%20")), "204 ");
    EXPECT_FALSE(d->keeper().pointers.contains("garden"));
    EXPECT_TRUE(d->keeper().pointers.contains("notes"));
    EXPECT_EQ(pointer_answer(ask("DELETE", "/garden")), "400 no such pointer");
}

TEST_F(OwnerPointers, TargetsAskTheLinkCheckOnlyForWhatALiveSpacePublishes) {
    const std::string address = own("garden", 1);
    ASSERT_TRUE(daemon::ensure_record_row(*d, address));
    ASSERT_TRUE(daemon::publish_path(*d, address, "doc.txt", "link"));
    // A space that does not run here offers nothing.
    EXPECT_EQ(pointer_answer(ask("GET", "/targets")), "200 []");
    raise(address);
    const Response targets = ask("GET", "/targets");
    ASSERT_EQ(targets.status, 200) << targets.body;
    const json listed = json::parse(targets.body);
    ASSERT_EQ(listed.size(), 1u) << targets.body;
    EXPECT_EQ(listed[0]["space"], address);
    EXPECT_EQ(listed[0]["space_name"], "garden");
    EXPECT_EQ(listed[0]["target"], "files/doc.txt");
    const std::string url = listed[0]["url"];
    // The staged form of the file's link under its key.
    const std::string fragment = pairing::plain_link(url);
    EXPECT_NE(fragment, url);
    EXPECT_TRUE(fragment.starts_with("#" + address + ":")) << url;
    EXPECT_TRUE(fragment.ends_with("/doc.txt")) << url;

    // A pointer to it keeps the link as a live link would share it; one to
    // what the space does not publish is refused and nothing is kept.
    const json put = {{"space", address}, {"url", fragment}, {"title", "Doc"}, {"description", ""}, {"public", true}};
    EXPECT_EQ(ask("PUT", "/thedoc", put.dump()).status, 200);
    ASSERT_TRUE(d->keeper().pointers.contains("thedoc"));
    EXPECT_EQ(d->keeper().pointers.at("thedoc").url, url);
    json other = put;
    other["url"] = "#" + address + "/other.txt";
    EXPECT_EQ(pointer_answer(ask("PUT", "/another", other.dump())), "400 Publish it first.");
    EXPECT_FALSE(d->keeper().pointers.contains("another"));
    // Members only: nothing to offer, nothing asked.
    ASSERT_TRUE(daemon::publish_path(*d, address, "doc.txt", "members"));
    EXPECT_EQ(pointer_answer(ask("GET", "/targets")), "200 []");
}

}  // namespace
}  // namespace tarnwick::web::owner_pointers_test
