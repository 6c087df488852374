#include <algorithm>
#include <atomic>

#include "daemon/daemon.hpp"
#include "daemon/devices/devices.hpp"
#include "daemon/door_here.hpp"
#include "daemon/mail/mail.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/published/things.hpp"
#include "daemon/published/published.hpp"
#include "daemon/runtime.hpp"
#include "daemon/spaces/spaces.hpp"
#include "daemon/tasks.hpp"
#include "daemon/ways/ways.hpp"
#include "model/keeper.hpp"
#include "substrate/relay.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {
namespace {

constexpr std::uint64_t k_least_period = 5;
constexpr std::uint64_t k_short_wait = 300;  // while a relay lacks this computer's record
constexpr std::size_t k_name_bytes = 48;
constexpr std::size_t k_about_bytes = 100;

std::uint64_t period_of(const Daemon& d) { return std::max(d.republish(), k_least_period); }

// One device-record keeper: it ends when stopped or when the daemon is gone.
struct Keeping {
    std::weak_ptr<Daemon> daemon;
    Runtime* runtime = nullptr;
    std::atomic<bool> stopped{false};
};

void keep_round(const std::shared_ptr<Keeping>& keeping) {
    if (keeping->stopped.load()) return;
    std::chrono::seconds wait{};
    {
        const auto d = keeping->daemon.lock();
        if (!d) return;
        const std::size_t took = publish_device_record(*d);
        wait = device_record_wait(d->republish(), took, d->publisher().relays().size(), hail::relay::publish_allowed());
    }  // no strong handle while waiting
    if (keeping->stopped.load()) return;
    keeping->runtime->after(wait, [keeping] { keeping->runtime->blocking([keeping] { keep_round(keeping); }); });
}

}  // namespace

std::string within(std::string_view text, std::size_t limit) { return std::string(utf8_prefix_bytes(text, limit)); }

hail::DoorSpec device_spec(Daemon& d, const Instance& instance) {
    hail::DoorSpec spec(device_key(d));
    spec.hours = hours_or_default("");
    spec.envelope_base = d.public_base();
    spec.direct_addrs = instance.direct;
    spec.cert_hash = instance.cert_hash;
    spec.relay_url->write(instance.relay_url());
    return spec;
}

std::size_t publish_device_record(Daemon& d) {
    const auto instance = running_door(d);
    if (!instance) return 0;
    const hail::DoorSpec spec = device_spec(d, *instance);
    auto signed_record = d.publisher().store_with(spec, hail::Door::open, hail::Own::first);
    if (!signed_record) {
        diag("this computer's record", signed_record.error().message);
        return 0;
    }
    return d.publisher().push(*signed_record);
}

std::chrono::seconds device_record_wait(std::uint64_t period, std::size_t took, std::size_t relays,
                                        bool publish_allowed) {
    std::uint64_t wait = std::max(period, k_least_period);
    if (publish_allowed && took < relays) wait = std::min(wait, k_short_wait);
    return std::chrono::seconds(wait);
}

void keep_device_record(Daemon& d, Runtime& runtime, const std::shared_ptr<Instance>& instance) {
    auto keeping = std::make_shared<Keeping>();
    keeping->daemon = d.me();
    keeping->runtime = &runtime;
    instance->add_task([keeping] { keeping->stopped.store(true); });
    runtime.blocking([keeping] { keep_round(keeping); });
}

std::optional<hail::SignedPacket> closed_device_record(Daemon& d) {
    const auto instance = running_door(d);
    if (!instance) return std::nullopt;
    auto closed = d.publisher().store_with(device_spec(d, *instance), hail::Door::closed, hail::Own::first);
    if (!closed) {
        diag("this computer's record", closed.error().message);
        return std::nullopt;
    }
    return std::move(*closed);
}

bool public_profile(Daemon& d) { return d.keeper().public_profile.value_or(false); }

Result<void> set_public_profile(Daemon& d, bool on) {
    TRY(d.change_keeper([on](keeper::Keeper& record) { record.public_profile = on; }));
    tell_my_devices(d);
    return {};
}

hail::PersonRecord person_record(Daemon& d) {
    hail::PersonRecord record;
    const keeper::Keeper person = d.keeper();
    if (!person.public_profile.value_or(false)) return record;
    const keeper::Display& display = person.display;
    record.name = within(display.name, k_name_bytes);
    record.location = within(display.location, k_name_bytes);
    record.about = within(display.about, k_about_bytes);
    record.face = display.face;
    if (auto link = home_link(d)) record.profile = link->first + ":" + link->second;
    // A slot the record cannot carry (set before its bound was checked)
    // is left out rather than keeping the whole record from being signed.
    for (std::string& slot : mailbox_slots(d))
        if (slot.size() <= hail::k_person_mailbox_bytes && record.mailboxes.size() < hail::k_person_max_mailboxes)
            record.mailboxes.push_back(std::move(slot));
    return record;
}

bool signs_person_record(Daemon& d) { return identity_key(d).has_value(); }

namespace {

// The person's record the relays hold, when it says anything: a name, a
// face, a profile or a mailbox.
std::optional<hail::SignedPacket> saying_record(Daemon& d) {
    auto packet = person_packet_of(d, d.user_did());
    if (!packet) return std::nullopt;
    const auto person = packet->open_person();
    if (!person || hail::publisher::bare(*person) == hail::publisher::bare(hail::PersonRecord{})) return std::nullopt;
    return std::move(*packet);
}

}  // namespace

Result<hail::SignedPacket> publish_person(Daemon& d, hail::Source source) {
    const auto key = identity_key(d);
    if (!key) return fail(ErrorKind::unavailable, "this device holds no identity");
    const auto strong = d.arc();
    if (!strong) return fail(ErrorKind::unavailable, "stopping");
    // Whether the profile is public is not known here until it is set here
    // or the person's rows bring it (a computer just paired as theirs): the
    // empty record this device would sign must not replace the one their
    // other devices put out.
    bool told = false;
    d.read_keeper([&](const keeper::Keeper& k) { told = k.public_profile.has_value(); });
    if (!told)
        if (auto standing = saying_record(d)) return std::move(*standing);
    return d.publisher().person([strong] { return person_record(*strong); }, *key, source, period_of(d));
}

// Changes republish from what is kept here, without asking the relays.
Result<hail::SignedPacket> publish_person(Daemon& d) { return publish_person(d, hail::Source::kept); }

Result<void> republish_person_hourly(const std::shared_ptr<Daemon>& d) {
    if (!d || Runtime::current() == nullptr) return {};  // no runtime to run it on, as `every` starts nothing there
    const auto period = std::chrono::seconds(period_of(*d));
    every(d, period, period, [](Daemon& daemon) {
        auto job = [weak = daemon.me()] {
            const auto strong = weak.lock();
            if (!strong || !signs_person_record(*strong)) return;
            if (auto sent = publish_person(*strong, hail::Source::relays); !sent)
                diag("person record", sent.error().message);
        };
        if (Runtime* runtime = Runtime::current()) runtime->blocking(std::move(job));
        else job();
    });
    return {};
}

}  // namespace tarnwick::daemon
