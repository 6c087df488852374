#include "daemon/ways/forward_push.hpp"

#include <memory>

#include "daemon/book.hpp"
#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/ways/at_device.hpp"
#include "daemon/ways/door_ways.hpp"
#include "daemon/ways/homes.hpp"
#include "peer/envelope.hpp"
#include "peer/verbs.hpp"
#include "store/shelf.hpp"

namespace tarnwick::daemon {
namespace {

// A forward waits this long for a door's answer on an envelope way.
constexpr std::uint64_t k_forward_secs = 10;

// Runs `job` on the blocking pool of the caller's runtime, else here.
void on_the_pool(std::function<void()> job) {
    if (auto* runtime = Runtime::current()) {
        runtime->blocking(std::move(job));
        return;
    }
    job();
}

ForwardSteps steps_of(const std::shared_ptr<Daemon>& held, const std::string& address, const hail::CapabilityKey& cap) {
    ForwardSteps steps;
    // A chat reaches only the homes of people the book names, so that a
    // chat record cannot send this person's pushes to anyone at all.
    steps.home_of = [held](const std::string& did) -> Result<HomeDoors> {
        const bool named = TRY(book_names(*held, did));
        if (!named) return fail(ErrorKind::forbidden, did + " is not in the book");
        return home_doors_of(*held, did);
    };
    steps.ask_home = [held](const HomeDoors& home, const std::string& line, const std::string& body) {
        (void)ask_at_doors(*held, home.ways, home.address, home.key, line, body, true);
    };
    steps.push_at = [held, address, cap, who = signer(*held)](const std::vector<std::string>& ways,
                                                             const std::string& body) -> Result<int> {
        const std::vector<hail::CapabilityKey> keys{cap};
        return at_device<int>(*held, ways, address, keys, who, [&](const AtDoor& at) -> Result<int> {
            TRY(peer::line_word(at.token, "a session token"));
            auto reply = peer::envelope_within(at.way, at.address, at.key, "PUSH.FWD s:" + at.token, body,
                                               k_forward_secs);
            if (!reply) return std::unexpected(Error(reply.error()));
            if (reply->status == 401 || reply->status == 403)
                return fail(ErrorKind::forbidden, std::string(k_refused_session));
            return static_cast<int>(reply->status);
        });
    };
    steps.apart = on_the_pool;
    return steps;
}

}  // namespace

std::string forward_mark(std::string_view address, std::string_view device, std::string_view key) {
    std::string mark(address);
    mark += ' ';
    mark += device;
    mark += ' ';
    mark += key;
    return mark;
}

bool word_ok_on_line(std::string_view word) {
    for (const char c : word) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7f) return false;
    }
    return door::table_path_ok(word);
}

void forward_over(const ForwardSteps& steps, ExpiringSet<std::string>& marks, const ForwardSpace& space,
                  const store::Op& op) {
    // A chat id comes from synced data: one that could change the line is
    // never sent.
    if (space.chat && word_ok_on_line(*space.chat)) {
        const std::string line = "CHAT.PUT " + *space.chat;
        const std::string body = op.to_json_text() + "\n";
        for (const auto& did : space.with) {
            auto home = steps.home_of(did);
            if (!home) continue;
            steps.ask_home(*home, line, body);
        }
    }
    if (!space.doors) return;
    const auto body = std::make_shared<const std::string>(op.to_json_text());
    for (const auto& [device, ways] : *space.doors) {
        std::string mark = forward_mark(space.address, device, op.key);
        if (marks.contains(mark)) continue;
        // `marks` belongs to whoever `push_at` holds alive (the daemon).
        steps.apart([push_at = steps.push_at, &marks, ways = ways, body, mark = std::move(mark)] {
            auto status = push_at(ways, *body);
            if (status && *status == 204) marks.put(mark);
        });
    }
}

void forward_push(Daemon& d, std::string address, store::Op op) {
    if (Runtime::current() == nullptr || d.stopping.load()) return;
    auto held = d.arc();
    if (!held) return;
    on_the_pool([held, address = std::move(address), op = std::move(op)] {
        ForwardSpace target{address, std::nullopt, {}, std::nullopt};
        auto kept = space(*held, address);
        if (!kept) kept = replica_dir(*held, address);
        if (kept) {
            target.chat = kept->record.chat;
            target.with = kept->record.with;
        }
        auto cap = space_cap(*held, address);
        if (cap) target.doors = doors_by_device(ways_in(*held, address, address));
        // Without the key no door is asked, but a chat's homes still are.
        const hail::CapabilityKey key = cap ? *cap : hail::CapabilityKey::published(address);
        forward_over(steps_of(held, address, key), held->caches().forwarded_pushes, target, op);
    });
}

}  // namespace tarnwick::daemon
