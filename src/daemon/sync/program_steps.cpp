#include "daemon/sync/full_exchange.hpp"

namespace tarnwick::daemon {

namespace {

class ProgramSteps final : public ExchangeSteps {
public:
    Result<Opened> sign_in(const OpeningAsk& ask) override {
        auto opened = open_sync(ask);
        if (!opened) return std::unexpected(Error(opened.error()));
        return std::move(*opened);
    }
    Result<OpsDone> operations(const std::vector<ShelfStore>& shelves, const DoorAt& door,
                               DoorMarks& door_marks) override {
        auto done = exchange_ops(shelves, door, door_marks);
        if (!done) return std::unexpected(Error(done.error()));
        return std::move(*done);
    }
    Result<void> shelves(const std::vector<ShelfStore>& shelves, const DoorAt& door, const ShelvesAsk& ask,
                         Tally& tally, store::sync::TableMarks& marks) override {
        auto done = exchange_shelves(shelves, door, ask, tally, marks);
        if (!done) return std::unexpected(Error(done.error()));
        return {};
    }
    std::unique_ptr<files::FileDoor> file_door(const DoorAt& door) override {
        return files::door_at(door.way, door.address, door.key, door.token);
    }
};

}  // namespace

ExchangeSteps& program_steps() {
    static ProgramSteps steps;
    return steps;
}

}  // namespace tarnwick::daemon
