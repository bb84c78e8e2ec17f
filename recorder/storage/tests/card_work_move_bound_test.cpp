// The network work move on a slow new card: a pass and the start's move keep to their bounds, a
// power loss, a stop, a forced unmount or a card taken off ends the file under way between two
// chunks (its temporary copy gone, its original kept), and the notification service's inbox and
// handled mail ids go with the rest.
#include <dirent.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "card_work_move.h"
#include "card_write_fail.h"
#include "dr_log.h"
#include "global_data.h"
#include "sim_fault.h"
#include "storage_fixture.h"
#include "test_waits.h"

namespace {

using BoundClock = std::chrono::steady_clock;

std::atomic<int> g_bound_taken_off{-1};
int bound_taken_off(int slot) {
    return slot == g_bound_taken_off.load() ? 1 : 0;
}
int bound_io_begin(int slot) {
    return bound_taken_off(slot) ? -1 : 0;
}
void bound_io_end(int) {}

class CardWorkMoveBoundTest : public StorageTest {
public:
    CardWorkMoveBoundTest() {
        sd_write_fail_reset();
        sim_fault_reset();
        for (const char* d : {"/mnt/mmc0/tmp/work", "/mnt/mmc1/tmp/work"}) root.mkdirs(d);
        root.write("/dev/mmcblk0", "");
        root.write("/dev/mmcblk1", "");
        for (int slot = 0; slot < 2; slot++) SD_set_IsMounted(SD_get_diskMgr(), slot, 1);
        g_bound_taken_off = -1;
        st_WORK_MOVE_SERVICES services = {bound_taken_off, bound_io_begin, bound_io_end};
        card_work_set_services(&services);
    }
    ~CardWorkMoveBoundTest() override {
        sim_fault_clear_path_faults();
        sim_fault_reset();
        card_work_clear();
        card_work_set_services(nullptr);
        sd_write_fail_reset();
        for (int slot = 0; slot < 2; slot++) SD_set_IsMounted(SD_get_diskMgr(), slot, 0);
    }
    std::vector<std::string> names(const std::string& logical) {
        std::vector<std::string> out;
        if (DIR* d = opendir(root.host(logical).c_str())) {
            while (struct dirent* e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
            closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

const char* const kBoundWork = "/tmp/work/20261214_120001_001.mdt";

// Each write to the new card takes 200 ms: a 4 MiB file is about 13 s of copying, 64 KiB a write.
// The cut comes once a pass has ended with the copy under way; the mover must be back within a
// chunk or two (1 s), measured here against 5 s, which only a move that went on with the file
// reaches.
TEST_F(CardWorkMoveBoundTest, ACutEndsTheFileUnderWayBetweenChunks) {
    struct Row {
        const char* name;
        std::function<void()> cut;
        // The new card taken off: its mount point is no longer the card, so the copy's name is
        // not removed there (the next move or the program's start drops it).
        bool temp_stays;
    };
    const Row rows[] = {
        {"power loss", [] { GetGlobalRegister()->power_loss_decided = 1; }, false},
        {"stop (TERM)", [] { GetGlobalRegister()->sys_status = SYS_STATUS_TERMINATE; }, false},
        {"forced unmount", [] { GetGlobalStatus()->SetForceUnmount(1); }, false},
        {"new card taken off", [] { g_bound_taken_off = 0; }, true},
        {"old card taken off", [] { g_bound_taken_off = 1; }, false},
    };
    const std::string data(4 << 20, 'w');
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        GetGlobalRegister()->power_loss_decided = 0;
        GetGlobalRegister()->sys_status = 0;
        GetGlobalStatus()->SetForceUnmount(0);
        g_bound_taken_off = -1;
        root.write(std::string("/mnt/mmc1") + kBoundWork, data);
        sim_fault_stall_writes("/mnt/mmc0", 200);
        ASSERT_EQ(card_work_list(1, 0), 1);
        std::atomic<bool> back{false};
        std::atomic<int> passes{0};
        // The supervision loop's passes.
        std::thread mover([&] {
            while (card_work_move_next() > 0) passes++;
            back = true;
        });
        // A pass ends with the file under way (about 0.5 s in), then the cut comes.
        const bool copying = wait_until([&] { return passes.load() >= 1 || back; });
        const BoundClock::time_point t0 = BoundClock::now();
        r.cut();
        const bool in_time = wait_until([&] { return back.load(); }, 5);
        const long ms =
            (long)std::chrono::duration_cast<std::chrono::milliseconds>(BoundClock::now() - t0).count();
        sim_fault_clear_path_faults();  // a move that went on ends its stalls now
        mover.join();
        EXPECT_TRUE(copying && passes.load() >= 1) << "a pass held the file whole";
        EXPECT_TRUE(in_time) << "the mover came back " << ms << " ms after the cut";
        EXPECT_TRUE(root.read(std::string("/mnt/mmc1") + kBoundWork) == data) << "the original went";
        if (!r.temp_stays) {
            EXPECT_TRUE(names("/mnt/mmc0/tmp/work").empty()) << "a temporary copy left on the new card";
        }
        ::unlink(root.host(std::string("/mnt/mmc0") + kBoundWork + ".tmp").c_str());
        EXPECT_FALSE(root.exists(std::string("/mnt/mmc0") + kBoundWork));
        EXPECT_EQ(card_work_pending(), 0);
    }
}

// A power cut while a file's copy is between two passes leaves its temporary copy (nothing runs
// to remove it), in whatever state the cut leaves unsynced data. The next start never takes it for
// a copy: with the original still on the old card the file is copied again from its first byte,
// and without it no file of that name appears (a work file's leftover goes at the listing; the
// outbox's is the notification service's to drop at its start).
TEST_F(CardWorkMoveBoundTest, ATemporaryCopyLeftByAPowerCutIsNeverTakenAtTheNextStart) {
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 13 / 7);
    const struct {
        const char* name;
        bool original_kept;
        bool temp_stays;
    } rows[] = {
        {"/tmp/work/20261214_120001_001.mdt", true, false},
        {"/tmp/outbox/0001_20261214_120000.eml", true, false},
        {"/tmp/work/20261214_120001_001.mdt", false, false},
        {"/tmp/outbox/0001_20261214_120000.eml", false, true},
    };
    for (const auto& r : rows) {
        bool temp_left = false;
        for (uint32_t seed = 0; seed < 2; seed++) {
            SCOPED_TRACE(std::string(r.name) + (r.original_kept ? ", original kept" : ", original gone") +
                         ", seed " + std::to_string(seed));
            const std::string tmp = "/mnt/mmc0/tmp/work_move.part";
            root.write(std::string("/mnt/mmc1") + r.name, data);
            sim_fault_reset();
            sim_fault_stall_writes("/mnt/mmc0", 100);
            ASSERT_EQ(card_work_list(1, 0), 1);
            ASSERT_EQ(card_work_move_next(), 1);  // a part copied
            sim_fault_clear_path_faults();
            sim_fault_arm_power_cut(1, seed);
            card_work_clear();  // the end of the process: nothing it does reaches the card now
            sim_fault_apply_power_cut();
            temp_left = temp_left || root.exists(tmp);
            if (!r.original_kept) ::unlink(root.host(std::string("/mnt/mmc1") + r.name).c_str());
            card_work_move_all(1, 0);  // the next start
            if (r.original_kept) {
                EXPECT_TRUE(root.read(std::string("/mnt/mmc0") + r.name) == data) << "the copy is not whole";
                EXPECT_FALSE(root.exists(std::string("/mnt/mmc1") + r.name));
            } else {
                EXPECT_FALSE(root.exists(std::string("/mnt/mmc0") + r.name)) << "a part taken for the file";
            }
            if (!r.temp_stays) {
                EXPECT_FALSE(root.exists(tmp));
            }
            ::unlink(root.host(tmp).c_str());
            ::unlink(root.host(std::string("/mnt/mmc0") + r.name).c_str());
        }
        EXPECT_TRUE(temp_left) << "no cut left a temporary copy";
    }
}

// The start's move holds recording back: 10 s at most in all (an 8 MiB file on this card is
// about 26 s of copying; 20 s only a move past its bound reaches). The file under way keeps its
// original, and its copy so far is kept beside the work folders, with its note, for the next start.
TEST_F(CardWorkMoveBoundTest, TheStartsMoveEndsAtItsBound) {
    const std::string data(8 << 20, 's');
    root.write(std::string("/mnt/mmc1") + kBoundWork, data);
    // An older file copied before whose original the old card kept: no work left, and not counted.
    const std::string kept = "/mnt/mmc1/tmp/work/20261214_110000_001.mdt";
    root.write(kept, "kept");
    root.write("/mnt/mmc0" + std::string(kept).substr(9), "kept");
    struct stat st;
    ASSERT_EQ(::stat(root.host(kept).c_str(), &st), 0);
    root.write("/mnt/mmc0/tmp/work_moved.lst", kept + " 4 " + std::to_string((long long)st.st_mtime) + "\n");
    sim_fault_stall_writes("/mnt/mmc0", 200);
    CLogCapture log;
    const bool in_time = returns_within([] { card_work_move_all(1, 0); }, 20);
    sim_fault_clear_path_faults();
    EXPECT_TRUE(in_time);
    EXPECT_TRUE(log.Contains("network work: 1 queued files left on card 1 for the next start")) << log.Text();
    ::unlink(root.host("/mnt/mmc0" + std::string(kept).substr(9)).c_str());
    ::unlink(root.host("/mnt/mmc0/tmp/work_moved.lst").c_str());
    EXPECT_TRUE(root.read(std::string("/mnt/mmc1") + kBoundWork) == data) << "the original went";
    EXPECT_TRUE(names("/mnt/mmc0/tmp/work").empty()) << "a temporary copy left among the work";
    EXPECT_EQ(names("/mnt/mmc0/tmp"),
              (std::vector<std::string>{"work", "work_move.part", "work_move.part.lst"}));
    EXPECT_EQ(card_work_pending(), 0);
}

// A file too large for one start's bound (the old card reads slowly) goes on at each start from
// where the last one stopped, and the older file listed after it arrives too. What the note names
// is checked: a source changed since is copied again from its first byte.
TEST_F(CardWorkMoveBoundTest, AFileLargerThanAStartsBoundArrivesOverStarts) {
    std::string big(8 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 11 / 3);
    const std::string small(3000, 'o');
    const std::string big_name = "/tmp/work/20261214_120009_001.mdt";  // the newest: listed first
    root.write(std::string("/mnt/mmc0") + big_name, big);
    root.write(std::string("/mnt/mmc0") + kBoundWork, small);
    sim_fault_stall_reads("/mnt/mmc0/", 150);  // 8 MiB: about 19 s of reading
    for (int start = 0; start < 3; start++) card_work_move_all(0, 1);
    sim_fault_clear_path_faults();
    EXPECT_TRUE(root.read(std::string("/mnt/mmc1") + big_name) == big) << "the large file not moved whole";
    EXPECT_EQ(root.read(std::string("/mnt/mmc1") + kBoundWork), small);
    EXPECT_TRUE(names("/mnt/mmc0/tmp/work").empty());
    EXPECT_EQ(names("/mnt/mmc1/tmp"), std::vector<std::string>{"work"}) << "the kept copy or its note left";

    // A note whose source changed since (another size): the copy starts again and is whole.
    const std::string other(300 * 1024, 'n');
    root.write(std::string("/mnt/mmc0") + big_name, other);
    root.write("/mnt/mmc1/tmp/work_move.part", std::string(200 * 1024, 'p'));
    root.write("/mnt/mmc1/tmp/work_move.part.lst",
               std::string("/mnt/mmc0") + big_name + " " + std::to_string(big.size()) + " 0 131072\n");
    ::unlink(root.host(std::string("/mnt/mmc1") + big_name).c_str());
    card_work_move_all(0, 1);
    EXPECT_TRUE(root.read(std::string("/mnt/mmc1") + big_name) == other) << "a stale copy taken up";
    EXPECT_EQ(names("/mnt/mmc1/tmp"), std::vector<std::string>{"work"});
}

// A file a pass cannot finish goes on at the next pass from where it stopped, and arrives whole.
// Ended between two passes (the caller saw a forced unmount), it keeps its original and leaves no
// temporary copy.
TEST_F(CardWorkMoveBoundTest, AFileGoesOnAtTheNextPass) {
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 7 / 5);
    root.write(std::string("/mnt/mmc1") + kBoundWork, data);
    sim_fault_stall_writes("/mnt/mmc0", 100);
    ASSERT_EQ(card_work_list(1, 0), 1);
    ASSERT_EQ(card_work_move_next(), 1);
    ASSERT_TRUE(root.exists("/mnt/mmc0/tmp/work_move.part")) << "the copy under way";
    card_work_clear();
    EXPECT_EQ(names("/mnt/mmc0/tmp"), std::vector<std::string>{"work"})
        << "a temporary copy left on the new card";
    EXPECT_TRUE(root.read(std::string("/mnt/mmc1") + kBoundWork) == data) << "the original went";

    ASSERT_EQ(card_work_list(1, 0), 1);
    int passes = 0;
    while (card_work_move_next() > 0) ASSERT_LT(++passes, 1000);
    sim_fault_clear_path_faults();
    EXPECT_GE(passes, 2);
    EXPECT_TRUE(root.read(std::string("/mnt/mmc0") + kBoundWork) == data) << "the copy is not whole";
    EXPECT_FALSE(root.exists(std::string("/mnt/mmc1") + kBoundWork));
    EXPECT_EQ(names("/mnt/mmc0/tmp/work"), std::vector<std::string>{"20261214_120001_001.mdt"});
}

// The notification service's counts go once every queued file has: the program on the new card
// keeps only the counts of the mails queued there, so a count that went ahead of its mail (a move
// a bound or a cut ends between its passes) would be dropped, and the mail come later with none.
TEST_F(CardWorkMoveBoundTest, CountsGoOnceEveryQueuedFileHas) {
    const std::string data(1 << 20, 'q');
    root.write(std::string("/mnt/mmc1") + kBoundWork, data);
    root.write("/mnt/mmc1/tmp/outbox.unanswered", "2 20261214_120000.eml\n");
    sim_fault_stall_writes("/mnt/mmc0", 100);
    ASSERT_GE(card_work_list(1, 0), 1);
    ASSERT_GE(card_work_move_next(), 1);
    ASSERT_TRUE(root.exists("/mnt/mmc0/tmp/work_move.part")) << "the copy under way";
    EXPECT_FALSE(root.exists("/mnt/mmc0/tmp/outbox.unanswered")) << "the counts went ahead of the work";
    EXPECT_TRUE(root.exists("/mnt/mmc1/tmp/outbox.unanswered"));
    int passes = 0;
    while (card_work_move_next() > 0) ASSERT_LT(++passes, 1000);
    sim_fault_clear_path_faults();
    EXPECT_TRUE(root.read(std::string("/mnt/mmc0") + kBoundWork) == data);
    EXPECT_EQ(root.read("/mnt/mmc0/tmp/outbox.unanswered"), "2 20261214_120000.eml\n");
    EXPECT_FALSE(root.exists("/mnt/mmc1/tmp/outbox.unanswered"));
}

// A new list made while a file is under way starts its own files from their first byte: the
// newer file listed first arrives whole, as does the one left under way, and no copy stays.
TEST_F(CardWorkMoveBoundTest, ANewListDoesNotResumeAnotherFile) {
    const std::string first(1 << 20, 'a');
    const std::string newer(200 * 1024, 'b');
    const std::string newer_name = "/tmp/work/20261214_120009_001.mdt";
    root.write(std::string("/mnt/mmc1") + kBoundWork, first);
    sim_fault_stall_writes("/mnt/mmc0", 100);
    ASSERT_EQ(card_work_list(1, 0), 1);
    ASSERT_EQ(card_work_move_next(), 1);  // the first file under way
    root.write(std::string("/mnt/mmc1") + newer_name, newer);
    ASSERT_EQ(card_work_list(1, 0), 2);
    int passes = 0;
    while (card_work_move_next() > 0) ASSERT_LT(++passes, 1000);
    sim_fault_clear_path_faults();
    EXPECT_TRUE(root.read(std::string("/mnt/mmc0") + newer_name) == newer) << "the newer file not moved whole";
    EXPECT_TRUE(root.read(std::string("/mnt/mmc0") + kBoundWork) == first) << "the first file not moved whole";
    EXPECT_EQ(names("/mnt/mmc0/tmp/work"),
              (std::vector<std::string>{"20261214_120001_001.mdt", "20261214_120009_001.mdt"}));
    EXPECT_TRUE(names("/mnt/mmc1/tmp/work").empty());
}

// The notification service's inbox (mails already deleted on the server) moves, and the old
// card's handled mail ids join the new card's in one list written whole.
TEST_F(CardWorkMoveBoundTest, InboxAndHandledIdsMove) {
    root.write("/mnt/mmc1/tmp/inbox/20261214_120000_001.eml", "Subject: cmd\r\n\r\nbody\r\n");
    root.write("/mnt/mmc1/tmp/inbox.uidl", "uid-a\nuid-b\n");
    root.write("/mnt/mmc0/tmp/inbox.uidl", "uid-b\nuid-c\n");
    card_work_move_all(1, 0);
    EXPECT_EQ(root.read("/mnt/mmc0/tmp/inbox/20261214_120000_001.eml"), "Subject: cmd\r\n\r\nbody\r\n");
    EXPECT_TRUE(names("/mnt/mmc1/tmp/inbox").empty());
    EXPECT_EQ(root.read("/mnt/mmc0/tmp/inbox.uidl"), "uid-b\nuid-c\nuid-a\n");
    EXPECT_FALSE(root.exists("/mnt/mmc1/tmp/inbox.uidl"));
    const std::vector<std::string> tmp = names("/mnt/mmc0/tmp");
    EXPECT_EQ(tmp, (std::vector<std::string>{"inbox", "inbox.uidl", "work"}));

    // Only the old card holds a list; and a list on the new card that cannot be read is left
    // alone (taking it for empty would lose its ids).
    root.write("/mnt/mmc1/tmp/inbox.uidl", "uid-d\n");
    ASSERT_EQ(unlink(root.host("/mnt/mmc0/tmp/inbox.uidl").c_str()), 0);
    card_work_move_all(1, 0);
    EXPECT_EQ(root.read("/mnt/mmc0/tmp/inbox.uidl"), "uid-d\n");
    root.write("/mnt/mmc1/tmp/inbox.uidl", "uid-e\n");
    sim_fault_fail_opens("/mnt/mmc0/tmp/inbox.uidl", EIO, -1);
    card_work_move_all(1, 0);
    sim_fault_clear_path_faults();
    EXPECT_EQ(root.read("/mnt/mmc0/tmp/inbox.uidl"), "uid-d\n");
    EXPECT_EQ(root.read("/mnt/mmc1/tmp/inbox.uidl"), "uid-e\n");
}

// A merged list of handled ids the new card refuses is written again at the next pass; refused
// for good, the inbox's mails stay on the old card with its list (moved without it, a mail could
// be answered twice), and the rest of the work still moves.
TEST_F(CardWorkMoveBoundTest, AHandledIdListTheNewCardRefusedIsWrittenAgain) {
    const std::string mail = "/tmp/inbox/20261214_120000_001.eml";
    for (int refusals : {1, -1}) {
        SCOPED_TRACE(refusals < 0 ? "refused for good" : "refused once");
        root.write(std::string("/mnt/mmc1") + mail, "Subject: cmd\r\n\r\nbody\r\n");
        root.write(std::string("/mnt/mmc1") + kBoundWork, "work");
        root.write("/mnt/mmc1/tmp/inbox.uidl", "uid-a\n");
        root.write("/mnt/mmc0/tmp/inbox.uidl", "uid-b\n");
        sim_fault_fail_writes("/mnt/mmc0/tmp/inbox.uidl", EIO, refusals);
        card_work_list(1, 0);
        int passes = 0;
        while (card_work_move_next() > 0) ASSERT_LT(++passes, 100);
        sim_fault_clear_path_faults();
        EXPECT_EQ(root.read(std::string("/mnt/mmc0") + kBoundWork), "work");
        if (refusals > 0) {
            EXPECT_EQ(root.read("/mnt/mmc0/tmp/inbox.uidl"), "uid-b\nuid-a\n");
            EXPECT_FALSE(root.exists("/mnt/mmc1/tmp/inbox.uidl"));
            EXPECT_TRUE(root.exists(std::string("/mnt/mmc0") + mail));
            EXPECT_FALSE(root.exists(std::string("/mnt/mmc1") + mail));
        } else {
            EXPECT_EQ(root.read("/mnt/mmc0/tmp/inbox.uidl"), "uid-b\n");
            EXPECT_EQ(root.read("/mnt/mmc1/tmp/inbox.uidl"), "uid-a\n");
            EXPECT_FALSE(root.exists(std::string("/mnt/mmc0") + mail));
            EXPECT_TRUE(root.exists(std::string("/mnt/mmc1") + mail));
        }
        for (const std::string& f : {std::string("/mnt/mmc0") + mail, std::string("/mnt/mmc1") + mail,
                                     std::string("/mnt/mmc0") + kBoundWork})
            ::unlink(root.host(f).c_str());
    }
}

// The network programs' state moves with their work: the notification service's fetch failures
// and unanswered sends merge into the new card's by key (the higher count kept), and the partial
// firmware image goes with its identity, or stays with it: when the identity cannot be written on
// the new card, and when the new card holds an image of its own.
TEST_F(CardWorkMoveBoundTest, TheProgramsStateMovesWithTheWork) {
    std::string image(300 * 1024, '\0');
    for (size_t i = 0; i < image.size(); i++) image[i] = (char)(i * 5 / 3);
    const std::string id = "fw_2.1.bin 9000000 0123456789abcdef0123456789abcdef";
    enum { MOVES, ID_REFUSED, NEW_CARD_HAS_ONE };
    for (int row : {MOVES, ID_REFUSED, NEW_CARD_HAS_ONE}) {
        SCOPED_TRACE("row " + std::to_string(row));
        for (const char* f : {"/mnt/mmc0/tmp/fw.bin", "/mnt/mmc0/tmp/fw.bin.id", "/mnt/mmc0/tmp/inbox.fails",
                              "/mnt/mmc0/tmp/outbox.unanswered"})
            ::unlink(root.host(f).c_str());
        root.write("/mnt/mmc1/tmp/fw.bin", image);
        root.write("/mnt/mmc1/tmp/fw.bin.id", id);
        root.write("/mnt/mmc1/tmp/inbox.fails", "2 uid-a\n5 uid-b\n");
        root.write("/mnt/mmc1/tmp/outbox.unanswered", "1 20261214_120000.eml\n");
        root.write("/mnt/mmc0/tmp/inbox.fails", "3 uid-b\n1 uid-c\n");
        if (row == ID_REFUSED) sim_fault_fail_writes("/mnt/mmc0/tmp/fw.bin.id", EIO, -1);
        if (row == NEW_CARD_HAS_ONE) root.write("/mnt/mmc0/tmp/fw.bin", "own");
        card_work_move_all(1, 0);
        sim_fault_clear_path_faults();
        EXPECT_EQ(root.read("/mnt/mmc0/tmp/inbox.fails"), "5 uid-b\n1 uid-c\n2 uid-a\n");
        EXPECT_EQ(root.read("/mnt/mmc0/tmp/outbox.unanswered"), "1 20261214_120000.eml\n");
        EXPECT_FALSE(root.exists("/mnt/mmc1/tmp/inbox.fails"));
        EXPECT_FALSE(root.exists("/mnt/mmc1/tmp/outbox.unanswered"));
        if (row == MOVES) {
            EXPECT_TRUE(root.read("/mnt/mmc0/tmp/fw.bin") == image) << "the image not moved whole";
            EXPECT_EQ(root.read("/mnt/mmc0/tmp/fw.bin.id"), id);
            EXPECT_FALSE(root.exists("/mnt/mmc1/tmp/fw.bin"));
            EXPECT_FALSE(root.exists("/mnt/mmc1/tmp/fw.bin.id"));
        } else {
            EXPECT_TRUE(root.read("/mnt/mmc1/tmp/fw.bin") == image) << "the old card's image went";
            EXPECT_EQ(root.read("/mnt/mmc1/tmp/fw.bin.id"), id);
            EXPECT_FALSE(root.exists("/mnt/mmc0/tmp/fw.bin.id"));
            if (row == ID_REFUSED) {
                EXPECT_FALSE(root.exists("/mnt/mmc0/tmp/fw.bin"));
            } else {
                EXPECT_EQ(root.read("/mnt/mmc0/tmp/fw.bin"), "own");
            }
        }
    }
}

// The notification service's count files as it writes them now (a kind line, then entries whose
// weights start with a letter): joined by each entry's key, the kind kept; a file of another kind
// than the new card's (an older build's) is not mixed into it, and both stay.
TEST_F(CardWorkMoveBoundTest, CountFilesOfTheirKindJoinTheNewCards) {
    struct Row {
        const char* file;
        const char* old_text;
        const char* new_text;  // nullptr: none on the new card
        const char* joined;    // nullptr: both kept as they were
    };
    const Row rows[] = {
        {"tmp/inbox.fails", "pop3-fetch-weights\nw2 uid-a\nw7 uid-b\n", "pop3-fetch-weights\nw3 uid-b\nw1 #4/900\n",
         "pop3-fetch-weights\nw7 uid-b\nw1 #4/900\nw2 uid-a\n"},
        {"tmp/inbox.fails", "pop3-fetch-weights\nw2 uid-a\n", nullptr, "pop3-fetch-weights\nw2 uid-a\n"},
        {"tmp/outbox.weights", "outbox-send-weights\nw6 3 20261214_120000.eml\n",
         "outbox-send-weights\nw2 1 20261214_120000.eml\nw4 2 20261214_130000.eml\n",
         "outbox-send-weights\nw6 3 20261214_120000.eml\nw4 2 20261214_130000.eml\n"},
        {"tmp/inbox.unreadable", "inbox-unreadable-passes\n2 S_20261214_1.eml\n", nullptr,
         "inbox-unreadable-passes\n2 S_20261214_1.eml\n"},
        {"tmp/inbox.fails", "3 uid-b\n", "pop3-fetch-weights\nw1 uid-c\n", nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.file) + " from \"" + r.old_text + "\"");
        const std::string old_path = std::string("/mnt/mmc1/") + r.file, new_path = std::string("/mnt/mmc0/") + r.file;
        ::unlink(root.host(new_path).c_str());
        root.write(old_path, r.old_text);
        if (r.new_text) root.write(new_path, r.new_text);
        card_work_move_all(1, 0);
        if (r.joined) {
            EXPECT_EQ(root.read(new_path), r.joined);
            EXPECT_FALSE(root.exists(old_path));
        } else {
            EXPECT_EQ(root.read(new_path), r.new_text);
            EXPECT_EQ(root.read(old_path), r.old_text);
        }
        ::unlink(root.host(old_path).c_str());
        ::unlink(root.host(new_path).c_str());
    }
}

}  // namespace

namespace {

// A cut already decided when the move is listed: the listing writes nothing and the handled mail
// ids stay where they are, on both cards (the note of kept copies names a file gone from the old
// card, which a listing would otherwise drop from it).
TEST_F(CardWorkMoveBoundTest, ACutListingLeavesTheListsAsTheyAre) {
    struct Row {
        const char* name;
        std::function<void()> cut;
    };
    const Row rows[] = {
        {"power loss", [] { GetGlobalRegister()->power_loss_decided = 1; }},
        {"stop (TERM)", [] { GetGlobalRegister()->sys_status = SYS_STATUS_TERMINATE; }},
        {"forced unmount", [] { GetGlobalStatus()->SetForceUnmount(1); }},
        {"new card taken off", [] { g_bound_taken_off = 0; }},
    };
    const std::string note = "/mnt/mmc1/tmp/work/20261214_110000_001.mdt 5 1765710000\n";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        root.write("/mnt/mmc0/tmp/work_moved.lst", note);
        root.write("/mnt/mmc1/tmp/inbox.uidl", "uid-a\n");
        root.write("/mnt/mmc0/tmp/inbox.uidl", "uid-b\n");
        root.write(std::string("/mnt/mmc1") + kBoundWork, "work");
        r.cut();
        card_work_list(1, 0);
        while (card_work_move_next() > 0) {
        }
        card_work_move_all(1, 0);
        GetGlobalRegister()->power_loss_decided = 0;
        GetGlobalRegister()->sys_status = 0;
        GetGlobalStatus()->SetForceUnmount(0);
        g_bound_taken_off = -1;
        EXPECT_EQ(root.read("/mnt/mmc0/tmp/work_moved.lst"), note);
        EXPECT_EQ(root.read("/mnt/mmc1/tmp/inbox.uidl"), "uid-a\n");
        EXPECT_EQ(root.read("/mnt/mmc0/tmp/inbox.uidl"), "uid-b\n");
        EXPECT_EQ(root.read(std::string("/mnt/mmc1") + kBoundWork), "work");
        EXPECT_EQ(card_work_pending(), 0);
    }
}

}  // namespace
