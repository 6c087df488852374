/*
 * Changes the person's settings and reads back the choice for agents. Each setter checks its input
 * first and touches the record only inside the callback given to edit_keeper, so a refused value
 * changes nothing. set_display also moves the card's time and drops the held card. ai_work, the
 * reading side, filters what it returns without writing to the record.
 */
#include "daemon/keeper_settings.hpp"

#include <mutex>
#include <string>

#include "daemon/daemon.hpp"
#include "daemon/frames/frames.hpp"
#include "daemon/own_rows/own_rows.hpp"
#include "daemon/spaces/spaces.hpp"
#include "frames/manifest.hpp"
#include "util/utf8.hpp"

namespace tarnwick::daemon {
namespace {

std::optional<library::Presents> default_kind(std::string_view kind) {
    if (kind == "space") return library::Presents::space;
    if (kind == "conjure") return library::Presents::conjure;
    if (kind == "chat") return library::Presents::chat;
    return std::nullopt;
}

// Whether a card made from this display would show anything.
bool worth_a_card(const keeper::Display& shown) {
    // A name of nothing but spaces does not count; a set face or an avatar is enough by itself.
    return !trim_unicode_space(shown.name).empty() || !shown.face.is_unset() || !shown.avatar.empty();
}

}  // namespace

Result<void> set_default(Daemon& d, std::string_view kind, std::string_view frame) {
    const auto presents = default_kind(kind);
    if (!presents) return fail(ErrorKind::invalid, "a default is for a space layout, a conjure frame or a chat");
    const std::string id(trim_unicode_space(frame));
    if (!id.empty() && !library_has(d.dir(), id, *presents))
        return fail(ErrorKind::invalid, "no " + std::string(kind) + " frame called " + id + " in the library");
    return edit_keeper(d, [&](keeper::Keeper& record) {
        if (id.empty()) record.defaults.erase(std::string(kind));
        else record.defaults[std::string(kind)] = id;
    });
}

Result<keeper::Display> set_display(Daemon& d, keeper::Display display) {
    keeper::Display stored = TRY(keeper::Display::checked(std::move(display)));
    const std::uint64_t now = d.env().now_ms() / 1000;
    std::lock_guard turn(d.own_card_turn());
    TRY(edit_keeper(d, [&](keeper::Keeper& record) {
        const keeper::Display& was = record.display;
        // Compared with the checked display, so input that normalises to what is already stored
        // does not move card_at.
        const bool changed = was.name != stored.name || !(was.face == stored.face) || was.avatar != stored.avatar;
        // Once card_at is set, emptying the display moves it too. The value always rises, even
        // when the clock has gone back: from 100 with now at 90 it becomes 101, with now at 250 it
        // becomes 250.
        if (changed && (record.card_at != 0 || worth_a_card(stored)))
            record.card_at = std::max(record.card_at + 1, now);
        record.display = stored;
    }));
    d.forget_own_card();
    return stored;
}

Result<void> set_ai_work(Daemon& d, keeper::AiWork work) {
    // Noted before the reset below, after which a missing space and an empty one would look the
    // same.
    const bool keep_stored = !work.space;
    if (work.space && work.space->empty()) {
        work.space.reset();
    } else if (work.space) {
        const KeptSpace kept = TRY(space_written(d, *work.space));
        if (kept.record.home) return fail(ErrorKind::invalid, "home is no place for a tool's work");
    }
    // The stored space is read under the write lock, so a choice that came
    // from another device meanwhile is kept, not a stale copy of it.
    return edit_keeper(d, [&](keeper::Keeper& record) {
        keeper::AiWork next = work;
        if (keep_stored && record.ai_work) next.space = record.ai_work->space;
        // Switched off with a space still chosen, the choice stays stored, so the space is there
        // when it is switched on again.
        if (!next.on && !next.space) record.ai_work.reset();
        else record.ai_work = std::move(next);
    });
}

keeper::AiWork ai_work(Daemon& d) {
    keeper::AiWork work;
    d.read_keeper([&](const keeper::Keeper& record) {
        if (record.ai_work) work = *record.ai_work;
    });
    // Cleared in the returned copy only; the stored choice remains and is read again if the space
    // comes back.
    if (work.space && !space_any(d, *work.space)) work.space.reset();
    return work;
}

}  // namespace tarnwick::daemon
