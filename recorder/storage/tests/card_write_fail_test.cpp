// "No room" from a card that shows room left: a card error only once it keeps failing for two
// seconds; one right after a delete pass made room (the card was really full) is not.
#include "card_write_fail.h"

#include <errno.h>

#include "sim_card.h"
#include "storage_fixture.h"

namespace {

long long g_wf_now_ms = 0;
long long wf_test_clock() {
    return g_wf_now_ms;
}

class CardWriteFailTest : public StorageTest {
public:
    CardWriteFailTest() {
        sd_write_fail_reset();
        sd_write_fail_set_clock(wf_test_clock);
        g_wf_now_ms = 100000;
    }
    ~CardWriteFailTest() override {
        sd_write_fail_set_clock(nullptr);
        sd_write_fail_reset();
    }
    // The card in slot 0 with `free_mb` free.
    void Card(uint64_t free_mb) { ASSERT_EQ(sim_card_insert_with_free(0, st_SIM_CARD(), free_mb << 10), 0); }
    // ENOSPC at each of the given times (ms after the first); how many were counted.
    int Fails(std::initializer_list<long long> at) {
        const long long start = g_wf_now_ms;
        int counted = 0;
        for (long long t : at) {
            g_wf_now_ms = start + t;
            counted += sd_write_failed(0, ENOSPC);
        }
        return counted;
    }
};

TEST_F(CardWriteFailTest, RoomyNoRoomCountsOnlyWhenItGoesOn) {
    struct Row {
        const char* name;
        std::initializer_list<long long> at;
        int counted;
    } rows[] = {
        {"once, room just made", {0}, 0},
        {"a burst within two seconds", {0, 100, 500, 1900}, 0},
        {"going on over three seconds", {0, 1000, 2000, 3000}, 2},
        {"again only after a quiet minute", {0, 61000, 62000}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        sd_write_fail_reset();
        Card(2000);
        const int before = GetGlobalSystem()->GetSDWriteFail(0);
        EXPECT_EQ(Fails(r.at), r.counted);
        EXPECT_EQ(GetGlobalSystem()->GetSDWriteFail(0) - before, r.counted);
        g_wf_now_ms += 120000;
    }
}

// A "full" between two roomy failures starts the count again; a pulled card is never counted
// (its free space would be read from the bare mount point).
TEST_F(CardWriteFailTest, FullCardOrPulledCardResetsOrSkipsTheCount) {
    Card(2000);
    EXPECT_EQ(Fails({0}), 0);
    Card(1);
    EXPECT_EQ(Fails({1000}), 0);  // really full: the overwrite is asked
    Card(2000);
    EXPECT_EQ(Fails({1000, 2500}), 0);  // a first again, 1.5 s on
    EXPECT_EQ(Fails({1000}), 1);
    sim_card_remove(0);
    EXPECT_EQ(Fails({1000, 5000}), 0);
    EXPECT_EQ(sd_write_failed(0, EIO), 0);
}

// Only errors a card can cause count: a folder missing on the path (one the recorder never made,
// or removed meanwhile) is not the card's.
TEST_F(CardWriteFailTest, MissingFolderIsNoCardError) {
    Card(2000);
    EXPECT_EQ(sd_write_failed(0, ENOENT), 0);
    EXPECT_EQ(GetGlobalSystem()->GetSDWriteFail(0), 0);
    EXPECT_EQ(sd_write_failed(0, EIO), 1);
}

}  // namespace
