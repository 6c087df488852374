// Seat and session rows that arrive together are settled once, with the
// daemon's own appliers, and leave the space as settling row by row does.

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "daemon/rows/row_writes.hpp"
#include "daemon/rows/watcher.hpp"
#include "door/live_space.hpp"
#include "model/row_values.hpp"
#include "rows/row_readers.hpp"
#include "spaces_fixture.hpp"

namespace tarnwick::daemon::seat_batch_test {
namespace {

// The daemon's appliers, with the settling of seats counted.
class Counting final : public RowEffects {
public:
    explicit Counting(std::unique_ptr<RowEffects> inner) : inner_(std::move(inner)) {}
    void apply_roster() override { inner_->apply_roster(); }
    void apply_cap_row() override { inner_->apply_cap_row(); }
    void apply_renderer() override { inner_->apply_renderer(); }
    void apply_published() override { inner_->apply_published(); }
    void note_on_demand() override { inner_->note_on_demand(); }
    void refresh_others() override { inner_->refresh_others(); }
    void settle_seats() override {
        ++settled;
        inner_->settle_seats();
    }
    void settle_hosts() override { inner_->settle_hosts(); }
    void settle_owner_key() override { inner_->settle_owner_key(); }
    void mirror_held() override { inner_->mirror_held(); }
    Result<void> reconcile_sessions() override { return inner_->reconcile_sessions(); }
    void apply_me_rows() override { inner_->apply_me_rows(); }
    void tell_pages(std::string_view topic) override { inner_->tell_pages(topic); }
    void tell_changed(std::string_view topic) override { inner_->tell_changed(topic); }
    bool is_home() override { return inner_->is_home(); }

    int settled = 0;

private:
    std::unique_ptr<RowEffects> inner_;
};

class SeatBatch : public testing::SpacesTest {
protected:
    struct Settled {
        std::map<std::string, std::string> record_seats;
        std::map<std::string, space::SeatRow> seat_rows;
        int settled = 0;
    };

    // Writes the same rows into a fresh own space, then settles them row by
    // row or as one batch.
    Settled settle(const std::string& name, std::uint64_t index, bool batch) {
        const std::string address = own(name, index);
        auto live = raise(address);
        const std::string me = d->user_did();
        const std::vector<std::pair<std::string, std::string>> rows = {
            // This person's seat, adopted; a member's page seat, never in
            // an own space.
            {"seat/x1", space::SeatRow{adopted, me, false}.to_text()},
            {"seat/space_fileview", space::SeatRow{members_page, "did:dht:someone", false}.to_text()},
            // A session on that seat, and one without a seat, given one here.
            {"session/" + me + "#laptop/x1", R"({"frame":"notes","seat":"x1"})"},
            {"session/" + me + "#laptop/n1", R"({"frame":"notes"})"},
        };
        std::vector<std::optional<std::string>> keys;
        for (const auto& [key, value] : rows) {
            EXPECT_TRUE(write_row(*d, address, key, value)) << key;
            keys.emplace_back(key);
        }
        Counting effects(daemon_effects(*d, live));
        if (batch) dispatch_rows(address, keys, effects);
        else
            for (const auto& key : keys) dispatch_row(address, *key, effects);
        Settled out;
        out.record_seats = space::Space::load(folder_of(name), clock)->seats;
        out.seat_rows = space::seats_in(*live->rows->lock());
        out.settled = effects.settled;
        return out;
    }

    static std::set<std::string> keys_of(const auto& map) {
        std::set<std::string> out;
        for (const auto& [key, value] : map) out.insert(key);
        return out;
    }

    const std::string adopted = hail::SigningKey::generate().address();
    const std::string members_page = hail::SigningKey::generate().address();
};

TEST_F(SeatBatch, ABatchSettlesOnceAndEndsAsRowByRowSettling) {
    const Settled alone = settle("alone", 3, false);
    const Settled together = settle("together", 4, true);
    EXPECT_EQ(alone.settled, 4);
    EXPECT_EQ(together.settled, 1);

    // Minted seats differ by their keys; which seats there are does not.
    EXPECT_EQ(keys_of(together.record_seats), keys_of(alone.record_seats));
    EXPECT_EQ(keys_of(together.seat_rows), keys_of(alone.seat_rows));
    for (const Settled* s : {&alone, &together}) {
        EXPECT_EQ(s->record_seats.at("x1"), adopted);
        EXPECT_TRUE(s->record_seats.contains("n1"));
        const auto page = s->record_seats.find("space_fileview");
        EXPECT_TRUE(page == s->record_seats.end() || page->second != members_page);
        ASSERT_TRUE(s->seat_rows.contains("n1"));
        EXPECT_EQ(s->seat_rows.at("n1").address, s->record_seats.at("n1"));
    }
}

}  // namespace
}  // namespace tarnwick::daemon::seat_batch_test
