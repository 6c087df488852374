#include "daemon/sync/full_exchange.hpp"

namespace tarnwick::daemon {

namespace {

// The opening, operations and shelves steps are built beside this one;
// until they are joined here each answers as a seam, and an exchange
// through them fails rather than pretend.
class ProgramSteps final : public ExchangeSteps {
public:
    Result<SignedIn> sign_in(Daemon&, const SignInAsk&) override { return seam("the opening step of a sync"); }
    Result<OpsDone> operations(const std::vector<ShelfRef>&, const DoorOf&) override {
        return seam("the operations step of a sync");
    }
    Result<void> shelves(const std::vector<ShelfRef>&, const DoorOf&, const std::filesystem::path&, bool,
                         const std::vector<std::string>&, const std::vector<std::string>&, store::sync::State&,
                         ShelvesDone&) override {
        return seam("the shelves of the file step");
    }
    std::unique_ptr<files::FileDoor> file_door(const DoorOf& door) override {
        return files::door_at(door.way, door.address, door.key, door.token);
    }
};

}  // namespace

ExchangeSteps& program_steps() {
    static ProgramSteps steps;
    return steps;
}

}  // namespace tarnwick::daemon
