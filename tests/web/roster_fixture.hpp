#pragma once
// A site over an opened daemon for the roster's routes: a request served
// and waited for, a space made through the owner API, and the rows under a
// prefix of a space read back. A live home is raised on asking (`live_home`).

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/opening_fixture.hpp"
#include "daemon/rows/rows.hpp"
#include "store/store.hpp"
#include "substrate/keys.hpp"
#include "web/site.hpp"
#include "web/web_fixture.hpp"

namespace tarnwick::web {

using testing::as;

class RosterSite : public testing::HomeTest {
protected:
    void SetUp() override {
        OpeningTest::SetUp();
        site = full_router(d, timers.after(),
                           [this](std::function<void()> work) { runtime.blocking(std::move(work)); });
    }
    void TearDown() override {
        site.reset();
        OpeningTest::TearDown();
    }

    Response ask(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                 daemon::Principal who = as(daemon::Grant::local)) {
        Request r;
        r.method = std::move(method);
        r.target = std::move(target);
        if (body) {
            r.body = std::move(*body);
            r.headers.emplace_back("Content-Type", "application/json");
        }
        r.peer = "127.0.0.1";
        r.principal = std::move(who);
        std::promise<Response> answered;
        auto answer = answered.get_future();
        site->serve(std::move(r), [&answered](Response a) { answered.set_value(std::move(a)); });
        return answer.get();
    }
    std::string created(const std::string& name) {
        const Response made = ask("POST", "/owner/api/spaces", json{{"name", name}}.dump());
        EXPECT_EQ(made.status, 200) << made.body;
        return made.status == 200 ? json::parse(made.body)["address"].get<std::string>() : "";
    }
    static std::string fresh_did() { return "did:dht:" + hail::SigningKey::generate().address(); }
    static std::string said(const Response& answer) { return std::to_string(answer.status) + " " + answer.body; }

    // Every op of the log under the prefix, in log order, as "key=value", a
    // deletion as "key=-".
    std::vector<std::string> rows_of(const std::string& address, std::string_view prefix) {
        return daemon::from_log(*d, address, [prefix](const store::Store& rows) {
            std::vector<std::string> out;
            for (const store::OpRef& op : rows.since(0))
                if (op.key.starts_with(prefix))
                    out.push_back(std::string(op.key) + "=" + (op.value ? std::string(*op.value) : "-"));
            return out;
        });
    }
    // The row's value, "-" for a deletion, "" when the key was never
    // written.
    std::string row_at(const std::string& address, const std::string& key) {
        return daemon::from_log(*d, address, [&key](const store::Store& rows) {
            std::string last;
            for (const store::OpRef& op : rows.since(0))
                if (op.key == key) last = op.value ? std::string(*op.value) : std::string("-");
            return last;
        });
    }
    testing::HandTimers timers;
    std::shared_ptr<Site> site;
};

}  // namespace tarnwick::web
