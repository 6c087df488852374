#include "daemon/sync/ways.hpp"

namespace tarnwick::daemon {

OnceDone exchange_once(Daemon&, std::string_view, bool) {
    return {{}, seam("one exchange of a copy over its ways")};
}
Result<store::sync::Status> sync_space(Daemon&, std::string_view) { return seam("sync-now of a copy"); }
Result<store::sync::Status> exchange_ways(Daemon&, std::string_view, const std::filesystem::path&, const space::Space&,
                                          bool) {
    return seam("the exchange of a copy over its ways");
}
std::optional<QuietNote> quiet_with(Daemon&, std::string_view, const std::filesystem::path&) { return std::nullopt; }
std::optional<DoorLevel> ask_level(Daemon&, std::string_view, const std::string&, std::string_view) {
    return std::nullopt;
}
void note_level(Daemon&, std::string_view, const std::filesystem::path&, const std::string&) {}
bool levels_noted(Daemon&, std::string_view) { return false; }
void forget_levels(Daemon&) {}
void nudge(Daemon&, std::string_view, std::vector<DoorWay>) {}
void nudge_own_doors(Daemon&, std::string_view) {}
void note_reach(Daemon&, std::string_view, bool) {}
void set_lapsed(Daemon&, const std::filesystem::path&, std::string_view, bool) {}

}  // namespace tarnwick::daemon
