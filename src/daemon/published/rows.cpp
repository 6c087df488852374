// Publish rows put from this device: a path's or a frame session's reach.

#include <optional>
#include <string>

#include "daemon/daemon.hpp"
#include "daemon/feed.hpp"
#include "daemon/published/things.hpp"
#include "daemon/rows/rows.hpp"
#include "model/reach.hpp"
#include "model/space.hpp"
#include "model/space_paths.hpp"
#include "rows/row_readers.hpp"
#include "store/store.hpp"
#include "substrate/capability.hpp"

namespace tarnwick::daemon {

namespace {

// The reach the row under the key holds; none when absent or unreadable.
std::optional<space::Reach> reach_in(const store::Store& rows, std::string_view key) {
    const auto op = rows.get(key);
    if (!op || !op->value) return std::nullopt;
    return space::Reach::parse(*op->value);
}

// `put_published` from the reach the row holds now.
Result<void> put_over(Daemon& d, std::string_view address, std::string_view key,
                      const std::optional<space::Reach>& current, std::optional<std::string_view> reach, bool rotate) {
    std::optional<std::string> text;
    if (reach) {
        const space::Reach wanted = TRY(space::Reach::named(
            *reach, current, rotate ? space::Reach::Rotate::renew : space::Reach::Rotate::keep));
        // The same reach at the same generation keeps its key, so the
        // links already handed out stay good. Told all the same: a caller
        // is told of every successful publish, changed or not.
        if (current && *current == wanted) {
            tell_changed(d, "spaces", std::nullopt);
            return {};
        }
        text = wanted.kind() == space::Reach::Kind::open
                   ? wanted.row()
                   : wanted.row_with(hail::CapabilityKey::generate().to_fragment());
    } else if (!current) {
        tell_changed(d, "spaces", std::nullopt);
        return {};
    }
    TRY(write_row(d, address, key, text ? std::optional<std::string_view>(*text) : std::nullopt));
    apply_published(d, address, Force::no);
    tell_changed(d, "spaces", std::nullopt);
    return {};
}

}  // namespace

Result<void> put_published(Daemon& d, std::string_view address, std::string_view key,
                           std::optional<std::string_view> reach, bool rotate) {
    const auto current = from_log(d, address, [key](const store::Store& rows) { return reach_in(rows, key); });
    return put_over(d, address, key, current, reach, rotate);
}

Result<void> publish_path(Daemon& d, std::string_view address, std::string_view path,
                          std::optional<std::string_view> reach, bool rotate) {
    const auto safe = space::safe_path(path);
    if (!safe) return fail(ErrorKind::invalid, "bad path");
    const std::string wire = space::wire_path(*safe);
    const std::string key = "publish/files/" + wire;
    // The linked folders and the current reach in one read of the log.
    struct Read {
        space::Links links;
        std::optional<space::Reach> current;
    };
    const Read read = from_log(d, address, [&key](const store::Store& rows) {
        return Read{space::links_in(rows), reach_in(rows, key)};
    });
    if (!may_write_path(d, read.links, wire, "owner:local"))
        return fail(ErrorKind::forbidden, "only the person who linked " + wire + " in publishes it");
    return put_over(d, address, key, read.current, reach, rotate);
}

}  // namespace tarnwick::daemon
