#pragma once
// A person's mailbox on loopback for the program tests: holds the one mail
// last posted to the person's path under its sealed id until it is
// deleted, lists it, gives it, answers its status, and refuses posts once
// told to. Posts can also be held back unanswered until the test lets them
// go, so that a test sees what the sender shows while it waits.
//
// The stand-in answers on its relay's one thread; the test reads it from
// its own. A post held back is let go when the stand-in goes.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "substrate/mail.hpp"
#include "substrate/test_relay.hpp"
#include "util/encoding.hpp"
#include "util/json.hpp"

namespace tarnwick::testing {

class MailboxStandIn {
public:
    ~MailboxStandIn() { let_posts_go(); }

    // Serves the mailbox of the person `did` ("did:dht:<address>").
    void serve(const std::string& did) {
        base_ = "/m/" + did.substr(did.rfind(':') + 1);
        box_.script([this](const RelayRequest& r) { return answer(r); });
    }
    // The slot a person chooses it by: its loopback host and port.
    std::string slot() const { return "127.0.0.1:" + box_.url().substr(box_.url().rfind(':') + 1); }
    std::vector<RelayRequest> requests() const { return box_.requests(); }

    bool holding() const {
        std::lock_guard lock(mutex_);
        return !held_.empty();
    }
    bool picked_up() const {
        std::lock_guard lock(mutex_);
        return picked_up_;
    }
    void refuse() {
        std::lock_guard lock(mutex_);
        refusing_ = true;
    }
    // From now on a post waits, unanswered, for `let_posts_go`.
    void hold_posts() {
        std::lock_guard lock(mutex_);
        holding_posts_ = true;
    }
    void let_posts_go() {
        {
            std::lock_guard lock(mutex_);
            holding_posts_ = false;
        }
        changed_.notify_all();
    }
    // Whether a post came within `patience`.
    bool wait_posted(std::chrono::seconds patience) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [this] { return posts_ > 0; });
    }

private:
    std::optional<RelayReply> answer(const RelayRequest& r) {
        std::unique_lock lock(mutex_);
        RelayReply reply;
        const bool one = !held_id_.empty() && r.path == base_ + "/" + held_id_;
        if (r.method == "POST" && r.path == base_) {
            ++posts_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !holding_posts_; });
            if (refusing_) {
                reply.status = 503;
                return reply;
            }
            const json posted = json::parse(r.body, nullptr, false);
            std::optional<Bytes> sealed;
            if (posted.is_object() && posted.contains("mail") && posted["mail"].is_string())
                sealed = base64url_decode(posted["mail"].get<std::string>());
            if (!sealed) {
                reply.status = 400;
                return reply;
            }
            held_id_ = hail::mail::sealed_id(*sealed);
            held_ = std::string(as_text(*sealed));
            reply.body = to_compact(json{{"id", held_id_}});
        } else if (r.method == "GET" && r.path == base_) {
            json listing{{"messages", json::array()}};
            if (!held_.empty()) listing["messages"].push_back(json{{"id", held_id_}});
            reply.body = to_compact(listing);
        } else if (r.method == "GET" && one && !held_.empty()) {
            reply.body = held_;
        } else if (r.method == "DELETE" && one) {
            held_.clear();
            picked_up_ = true;
        } else if (r.method == "GET" && !held_id_.empty() && r.path == base_ + "/" + held_id_ + "/status") {
            reply.body = to_compact(json{{"state", picked_up_ ? "picked_up" : "held"}});
        } else {
            reply.status = 404;
        }
        return reply;
    }

    std::string base_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string held_id_, held_;
    std::size_t posts_ = 0;
    bool picked_up_ = false;
    bool refusing_ = false;
    bool holding_posts_ = false;
    // Last: it goes first, its thread joined while the rest still stands.
    TestRelay box_;
};

}  // namespace tarnwick::testing
