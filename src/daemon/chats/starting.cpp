// Starting a chat with a person, or finding the one that exists, and
// muting a chat.

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "daemon/chats/chats.hpp"
#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/invites/invites.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/people/people.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/sync/sync.hpp"
#include "model/identity_mark.hpp"

namespace tarnwick::daemon {
namespace {

// The chat ids being started, per profile folder: a double click sends two
// starts at once, and without this each could make a chat space of its own
// before the other's is there to be found.
class ChatStarts {
public:
    class Hold {
    public:
        Hold(ChatStarts& owner, std::string key) : owner_(owner), key_(std::move(key)) {}
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() {
            {
                std::lock_guard lock(owner_.mutex_);
                owner_.busy_.erase(key_);
            }
            owner_.freed_.notify_all();
        }

    private:
        ChatStarts& owner_;
        std::string key_;
    };

    // Waits while another start of the same key runs.
    std::shared_ptr<Hold> take(std::string key) {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return !busy_.contains(key); });
        busy_.insert(key);
        return std::make_shared<Hold>(*this, std::move(key));
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::set<std::string, std::less<>> busy_;
};

ChatStarts& chat_starts() {
    static ChatStarts one;
    return one;
}

std::vector<std::string> texts_of(const json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const auto& item : value) {
        if (!item.is_string()) return {};
        out.push_back(item.get<std::string>());
    }
    return out;
}

// The chat joined from the person's space row, when a row names it with a
// link and the join works; a failed join is passed over, and the chat made
// afresh.
std::optional<std::string> joined_from_row(Daemon& d, const std::string& id) {
    const auto row = chat_from_home(d, id);
    if (!row || !row->is_object()) return std::nullopt;
    const auto link = row->find("link");
    if (link == row->end() || !link->is_string()) return std::nullopt;
    const auto with = row->contains("with") ? texts_of(row->at("with")) : std::vector<std::string>{};
    std::string name;
    if (const auto named = row->find("name"); named != row->end() && named->is_string()) name = named->get<std::string>();
    auto joined = join_as(d, link->get<std::string>(), name, std::nullopt, false, id, with);
    if (!joined) return std::nullopt;
    (void)touched(d, *joined, Exchange::yes, Push::no);
    return std::move(*joined);
}

Result<std::string> made_chat(Daemon& d, std::string_view did, const std::string& id) {
    const auto contacts = book(d);
    const auto contact = std::ranges::find(contacts, did, &roles::Contact::did);
    const std::string name = contact != contacts.end() ? contact->name : mark::of_did(did);
    const ordered_json made = TRY(create_space_as(d, name, ChatPart{id, {std::string(did)}}));
    const auto address = made.find("address");
    if (address == made.end() || !address->is_string())
        return fail(ErrorKind::internal, "the new chat's view has no address");
    const std::string out = address->get<std::string>();
    (void)touched(d, out, Exchange::no, Push::yes);
    return out;
}

}  // namespace

std::shared_ptr<void> hold_chat_start(Daemon& d, std::string_view id) {
    return chat_starts().take(d.dir().string() + "\n" + std::string(id));
}

Result<ordered_json> chat_with(Daemon& d, std::string_view did) {
    TRY(check_identity(did));
    if (did == d.user_did()) return fail(ErrorKind::invalid, "that is your own ID");
    const std::string id = chats::chat_id(d.user_did(), did);
    std::string address;
    {
        const auto hold = hold_chat_start(d, id);
        if (auto found = chat_by_id(d, id)) {
            address = found->address;
        } else if (auto joined = joined_from_row(d, id)) {
            address = std::move(*joined);
        } else {
            address = TRY(made_chat(d, did, id));
        }
    }
    return open_chat(d, address);
}

Result<void> set_quiet(Daemon& d, std::string_view address, bool on) {
    auto kept = space(d, address);
    if (!kept) kept = replica_dir(d, address);
    if (!kept || !kept->record.chat) return fail(ErrorKind::not_found, "no chat at " + std::string(address));
    const std::string& chat = *kept->record.chat;
    std::optional<json> row;
    if (on) {
        json value = json::object();
        value["at"] = secs_now(d);
        value["chat"] = chat;
        row = std::move(value);
    }
    TRY(me_put(d, k_quiet_prefix, chat, row));
    tell_changed(d, "chats", std::nullopt);
    return {};
}

}  // namespace tarnwick::daemon
