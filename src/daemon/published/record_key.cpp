// The key that seals a space's published record: the "publish/record" row
// every member reads it from, and the copy this device keeps in its vault.

#include <mutex>

#include "daemon/daemon.hpp"
#include "daemon/published/things.hpp"
#include "daemon/rows/rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "door/live_space.hpp"
#include "rows/published.hpp"
#include "rows/row_readers.hpp"
#include "vault/vault.hpp"

namespace tarnwick::daemon {
namespace {

constexpr std::string_view k_record_row = "publish/record";

Result<void> keep_record_cap(Daemon& d, std::string_view address, const hail::CapabilityKey& key) {
    std::lock_guard lock(d.vault_lock());
    return d.vault().put(record_cap_slot(address), key.bytes().view());
}

}  // namespace

Result<void> ensure_record_row(Daemon& d, std::string_view address) {
    // A log that cannot be read is not a log without the row: a fresh key
    // kept now would part this device from the one its members hold.
    std::shared_ptr<RowStore> store;
    if (auto live = live_space(d, address)) store = TRY(live->shelf(door::Shelf{door::Shelf::Rows{}}));
    else store = TRY(store_on_disk(d, address, door::Shelf{door::Shelf::Rows{}}));
    std::optional<space::RecordKey> row;
    {
        auto rows = store->lock();
        row = space::record_key_in(*rows);
    }
    if (row) {
        if (record_cap_for(d, address)) return {};
        auto key = row->capability_key();
        if (!key) return {};  // a row this device cannot read is left as it is
        return keep_record_cap(d, address, *key);
    }
    const hail::CapabilityKey fresh = hail::CapabilityKey::generate();
    TRY(keep_record_cap(d, address, fresh));
    const space::RecordKey made{fresh.to_fragment(), 1};
    return write_row(d, address, k_record_row, made.to_text());
}

space::Published published_of(Daemon& d, std::string_view address) {
    return from_log(d, address, [](const store::Store& rows) { return space::Published::of(rows); });
}

std::optional<hail::CapabilityKey> record_seal(Daemon& d, std::string_view address) {
    return record_seal(d, address, published_of(d, address));
}

std::optional<hail::CapabilityKey> record_seal(Daemon& d, std::string_view address, const space::Published& published) {
    for (const auto& [path, reach] : published.files)
        if (reach.kind() == space::Reach::Kind::open) return std::nullopt;
    return record_cap_for(d, address);
}

}  // namespace tarnwick::daemon
