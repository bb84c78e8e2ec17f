#include "sim_fault.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "sim_card.h"
#include "sim_fault_hooks.h"
#include "temp_root.h"

namespace {

class SimFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.mkdirs("/mnt/mmc0");
        root.mkdirs("/mnt/user0");
        root.mkdirs("/tmp");
    }
    void TearDown() override { sim_fault_disable(); }

    // Writes `content` as the whole file through the layer, with an fsync when `sync`.
    int Put(const char* path, const std::string& content, bool sync) {
        int fd = bsp_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return -1;
        ssize_t w = bsp_write(fd, content.data(), content.size());
        int rc = w == (ssize_t)content.size() ? 0 : -1;
        if (sync && bsp_fsync(fd) != 0) rc = -1;
        bsp_close(fd);
        return rc;
    }

    TempRoot root;
};

TEST_F(SimFaultTest, IdleLayerPassesEverythingThroughAndCountsNothing) {
    ASSERT_EQ(Put("/mnt/mmc0/a", "abc", true), 0);
    FILE* f = bsp_fopen("/mnt/mmc0/s", "w");
    ASSERT_NE(f, nullptr);
    fputs("stream", f);
    EXPECT_EQ(fclose(f), 0);
    EXPECT_EQ(root.read("/mnt/mmc0/s"), "stream");
    EXPECT_EQ(sim_fault_write_count(), 0u);
    // Applying a cut to an idle layer changes nothing.
    sim_fault_apply_power_cut();
    EXPECT_EQ(root.read("/mnt/mmc0/a"), "abc");
    EXPECT_EQ(root.read("/mnt/mmc0/s"), "stream");
}

TEST_F(SimFaultTest, EveryKindOfFileChangeIsCountedButPipesAreNot) {
    sim_fault_reset();
    int fd = bsp_open("/mnt/mmc0/f", O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(bsp_write(fd, "1234", 4), 4);
    EXPECT_EQ(bsp_pwrite(fd, "x", 1, 2), 1);
    EXPECT_EQ(bsp_ftruncate(fd, 3), 0);
    EXPECT_EQ(bsp_fsync(fd), 0);
    bsp_close(fd);
    EXPECT_EQ(bsp_rename("/mnt/mmc0/f", "/mnt/mmc0/g"), 0);
    EXPECT_EQ(bsp_truncate("/mnt/mmc0/g", 2), 0);
    EXPECT_EQ(bsp_unlink("/mnt/mmc0/g"), 0);
    FILE* f = bsp_fopen("/tmp/s", "a");
    ASSERT_NE(f, nullptr);
    fputs("one", f);
    fflush(f);  // one write of the stream
    fclose(f);
    EXPECT_EQ(sim_fault_write_count(), 8u);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(bsp_write(p[1], "x", 1), 1);
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(sim_fault_write_count(), 8u);
}

TEST_F(SimFaultTest, RemovalInsideAnOpenFolderIsSeenByTheCut) {
    // The storage walks remove by folder descriptor: an unsynced removal may come back.
    bool came_back = false;
    for (uint32_t seed = 0; seed < 32 && !came_back; ++seed) {
        root.write("/mnt/mmc0/old.mdt", "data");
        sim_fault_reset();
        int dir = bsp_open("/mnt/mmc0", O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dir, 0);
        EXPECT_EQ(bsp_unlinkat(dir, "old.mdt", 0), 0);
        EXPECT_EQ(sim_fault_write_count(), 1u);
        sim_fault_arm_power_cut(1, seed);
        EXPECT_EQ(bsp_unlinkat(dir, "other", 0), -1);
        bsp_close(dir);
        sim_fault_apply_power_cut();
        came_back = root.read("/mnt/mmc0/old.mdt") == "data";
    }
    EXPECT_TRUE(came_back);
}

TEST_F(SimFaultTest, AfterTheCutEveryChangeFails) {
    ASSERT_EQ(Put("/mnt/user0/keep", "k", false), 0);
    sim_fault_reset();
    sim_fault_arm_power_cut(2, 7);
    int fd = bsp_open("/mnt/user0/f", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(bsp_write(fd, "a", 1), 1);
    EXPECT_FALSE(sim_fault_power_cut_happened());
    errno = 0;
    EXPECT_EQ(bsp_write(fd, "b", 1), -1);  // the 2nd write meets the cut
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(sim_fault_power_cut_happened());
    EXPECT_EQ(bsp_pwrite(fd, "c", 1, 0), -1);
    EXPECT_EQ(bsp_fsync(fd), -1);
    EXPECT_EQ(bsp_ftruncate(fd, 0), -1);
    bsp_close(fd);
    EXPECT_EQ(bsp_rename("/mnt/user0/keep", "/mnt/user0/k2"), -1);
    EXPECT_EQ(bsp_unlink("/mnt/user0/keep"), -1);
    EXPECT_EQ(bsp_truncate("/mnt/user0/keep", 0), -1);
    EXPECT_EQ(bsp_mkdir("/mnt/user0/d", 0755), -1);
    EXPECT_EQ(bsp_open("/mnt/user0/new", O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(bsp_fopen("/mnt/user0/keep", "a"), nullptr);
    // Reading still works.
    FILE* in = bsp_fopen("/mnt/user0/keep", "r");
    ASSERT_NE(in, nullptr);
    fclose(in);
    sim_fault_apply_power_cut();
    EXPECT_EQ(root.read("/mnt/user0/f"), "a");  // NAND keeps what its writes reached
    EXPECT_FALSE(sim_fault_power_cut_happened());
    EXPECT_EQ(Put("/mnt/user0/f", "after", false), 0);
}

// What a cut leaves of unsynced card data, over many seeds: each sector is the old or the new
// one, the size is one of the two, and every kind of outcome shows up.
// A program may change a card (a format): its run is a write point. A cut there runs it in its
// cut mode and the run fails; once the power is gone no program starts.
TEST_F(SimFaultTest, ProgramRunsAreWritePoints) {
    root.stand_in("prog", "echo \"${DR_SIM_CUT_DURING:-whole}\" >> \"$DR_ROOT/sim_prog.log\"");
    sim_fault_reset();
    EXPECT_EQ(bsp_run({"prog"}), 0);
    EXPECT_EQ(sim_fault_write_count(), 1u);
    sim_fault_arm_power_cut(1, 1);
    EXPECT_EQ(bsp_run({"prog"}), -1);
    EXPECT_TRUE(sim_fault_power_cut_happened());
    EXPECT_EQ(bsp_run({"prog"}), -1);
    EXPECT_EQ(bsp_spawn({"prog"}), -1);
    EXPECT_EQ(root.read("/sim_prog.log"), "whole\n1\n");
}

TEST_F(SimFaultTest, UnsyncedCardDataIsKeptDroppedOrTornAtSectors) {
    const std::string old_data = std::string(512, 'a') + std::string(512, 'b');
    const std::string new_data = std::string(512, 'C') + std::string(512, 'D') + std::string(300, 'E');
    std::set<std::string> kinds;
    for (uint32_t seed = 0; seed < 64; ++seed) {
        SCOPED_TRACE(seed);
        root.write("/mnt/mmc0/v", old_data);
        root.write("/mnt/mmc0/synced", "old");
        sim_fault_reset();
        ASSERT_EQ(Put("/mnt/mmc0/v", new_data, false), 0);
        ASSERT_EQ(Put("/mnt/mmc0/synced", "new", true), 0);
        sim_fault_arm_power_cut(1, seed);
        EXPECT_EQ(Put("/mnt/mmc0/later", "x", false), -1);
        sim_fault_apply_power_cut();

        EXPECT_EQ(root.read("/mnt/mmc0/synced"), "new");
        const std::string got = root.read("/mnt/mmc0/v");
        ASSERT_TRUE(got.size() == old_data.size() || got.size() == new_data.size()) << got.size();
        bool any_old = false, any_new = false;
        for (size_t at = 0; at < got.size(); at += 512) {
            const std::string sec = got.substr(at, 512);
            const bool is_new = new_data.compare(at, sec.size(), sec) == 0;
            const bool is_old = at < old_data.size() ? old_data.compare(at, sec.size(), sec) == 0
                                                     : sec == std::string(sec.size(), '\0');
            EXPECT_TRUE(is_new || is_old) << "sector " << at / 512;
            any_new |= is_new && !is_old;
            any_old |= is_old && !is_new;
        }
        if (got == new_data)
            kinds.insert("kept");
        else if (got == old_data)
            kinds.insert("dropped");
        else if (any_old && any_new)
            kinds.insert("torn");
        if (got.size() == old_data.size() && got != old_data) kinds.insert("torn, size fell back");
    }
    EXPECT_EQ(kinds.size(), 4u);
}

TEST_F(SimFaultTest, StreamSyncedThroughTheLayerSurvivesTheCut) {
    // fileno() of a writing stream is -1: the layer keeps its descriptor for the sync.
    for (uint32_t seed = 0; seed < 16; ++seed) {
        SCOPED_TRACE(seed);
        sim_fault_reset();
        FILE* f = bsp_fopen("/mnt/mmc0/s", "w");
        ASSERT_NE(f, nullptr);
        EXPECT_GE(bsp_stream_fd(f), 0);
        fputs(std::string(2000, 'S').c_str(), f);
        ASSERT_EQ(bsp_fsync_stream(f), 0);
        fclose(f);
        sim_fault_arm_power_cut(1, seed);
        EXPECT_EQ(Put("/mnt/mmc0/later", "x", false), -1);
        sim_fault_apply_power_cut();
        EXPECT_EQ(root.read("/mnt/mmc0/s"), std::string(2000, 'S'));
    }
}

TEST_F(SimFaultTest, UnsyncedRenamesUnlinksAndCreationsMayBeUndone) {
    std::set<std::string> seen;
    for (uint32_t seed = 0; seed < 64; ++seed) {
        SCOPED_TRACE(seed);
        root.write("/mnt/mmc0/target", "old");
        root.write("/mnt/mmc0/gone", "gone");
        unlink(root.host("/mnt/mmc0/fresh").c_str());
        sim_fault_reset();
        // A synced temporary renamed over its target, then nothing synced any more.
        ASSERT_EQ(Put("/mnt/mmc0/target.tmp", "new", true), 0);
        ASSERT_EQ(bsp_rename("/mnt/mmc0/target.tmp", "/mnt/mmc0/target"), 0);
        ASSERT_EQ(bsp_unlink("/mnt/mmc0/gone"), 0);
        ASSERT_EQ(Put("/mnt/mmc0/fresh", "f", false), 0);
        sim_fault_arm_power_cut(1, seed);
        sim_fault_apply_power_cut();

        const std::string target = root.read("/mnt/mmc0/target");
        EXPECT_TRUE(target == "old" || target == "new") << target;
        if (target == "old") {
            EXPECT_EQ(root.read("/mnt/mmc0/target.tmp"), "new");
            seen.insert("rename undone");
        } else {
            EXPECT_FALSE(root.exists("/mnt/mmc0/target.tmp"));
            seen.insert("rename kept");
        }
        // Undone newest first: a change that stays keeps every earlier one.
        if (root.exists("/mnt/mmc0/gone")) {
            EXPECT_EQ(root.read("/mnt/mmc0/gone"), "gone");
            EXPECT_FALSE(root.exists("/mnt/mmc0/fresh"));
            seen.insert("unlink undone");
        } else {
            EXPECT_EQ(target, "new");
        }
        if (!root.exists("/mnt/mmc0/fresh")) seen.insert("creation undone");
    }
    EXPECT_EQ(seen.size(), 4u);
}

// Only card files are written back lazily: the NAND partition keeps what its writes reached,
// /tmp is lost whole.
TEST_F(SimFaultTest, NandKeepsItsWritesAndTmpIsEmptied) {
    root.write("/tmp/system/a.ini", "x");
    sim_fault_reset();
    ASSERT_EQ(Put("/mnt/user0/n", "nand", false), 0);
    ASSERT_EQ(Put("/tmp/t", "t", true), 0);
    sim_fault_arm_power_cut(1, 3);
    sim_fault_apply_power_cut();
    EXPECT_EQ(root.read("/mnt/user0/n"), "nand");
    EXPECT_FALSE(root.exists("/tmp/t"));
    EXPECT_FALSE(root.exists("/tmp/system"));
    EXPECT_TRUE(root.exists("/tmp"));
}

TEST_F(SimFaultTest, CutInsideAWriteKeepsItsFirstBytes) {
    sim_fault_reset();
    sim_fault_arm_power_cut_bytes(100, 1);
    FILE* f = bsp_fopen("/mnt/user0/s", "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(std::string(60, 'a').data(), 1, 60, f), 60u);
    EXPECT_EQ(fflush(f), 0);
    ASSERT_EQ(fwrite(std::string(60, 'b').data(), 1, 60, f), 60u);
    EXPECT_NE(fflush(f), 0);
    fclose(f);
    EXPECT_TRUE(sim_fault_power_cut_happened());
    sim_fault_apply_power_cut();
    EXPECT_EQ(root.read("/mnt/user0/s"), std::string(60, 'a') + std::string(40, 'b'));
}

TEST_F(SimFaultTest, PathFaultsFailStallOrLoseWritesUnderTheirPrefix) {
    root.mkdirs("/mnt/mmc1");
    sim_fault_fail_writes("/mnt/mmc1/", ENOSPC, 2);
    int fd = bsp_open("/mnt/mmc1/f", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 2; ++i) {
        errno = 0;
        EXPECT_EQ(bsp_write(fd, "x", 1), -1);
        EXPECT_EQ(errno, ENOSPC);
    }
    EXPECT_EQ(bsp_write(fd, "y", 1), 1);
    bsp_close(fd);
    EXPECT_EQ(root.read("/mnt/mmc1/f"), "y");
    EXPECT_EQ(Put("/mnt/mmc0/other", "z", true), 0);

    sim_fault_fail_writes("/mnt/mmc0/", EIO, -1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Put("/mnt/mmc0/other", "z", true), -1);
    sim_fault_clear_path_faults();
    EXPECT_EQ(Put("/mnt/mmc0/other", "w", true), 0);

    sim_fault_lose_writes("/mnt/mmc0/");
    EXPECT_EQ(Put("/mnt/mmc0/other", "lost", true), 0);
    sim_fault_clear_path_faults();
    EXPECT_EQ(root.read("/mnt/mmc0/other"), "");  // opened with O_TRUNC, nothing written

    sim_fault_stall_writes("/mnt/mmc0/", 30);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Put("/mnt/mmc0/other", "slow", false), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
    EXPECT_EQ(root.read("/mnt/mmc0/other"), "slow");
}

// A card that reads slowly: reads under the prefix (descriptors and streams) take the stall, others
// do not, a write fault of the prefix is still seen, and clearing the faults ends a read stalled
// far longer than any test waits.
TEST_F(SimFaultTest, StalledReads) {
    root.write("/mnt/mmc0/slow", "abcdef");
    root.write("/mnt/mmc1/quick", "q");
    sim_fault_stall_reads("/mnt/mmc0/", 30);
    sim_fault_fail_writes("/mnt/mmc0/", EIO, -1);
    char buf[16] = {};
    auto t0 = std::chrono::steady_clock::now();
    int fd = bsp_open("/mnt/mmc0/slow", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(bsp_read(fd, buf, sizeof buf), 6);
    bsp_close(fd);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
    t0 = std::chrono::steady_clock::now();
    FILE* f = bsp_fopen("/mnt/mmc0/slow", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fread(buf, 1, sizeof buf, f), 6u);
    fclose(f);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
    EXPECT_EQ(Put("/mnt/mmc0/other", "x", true), -1);
    fd = bsp_open("/mnt/mmc1/quick", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(bsp_read(fd, buf, sizeof buf), 1);
    bsp_close(fd);
    sim_fault_clear_path_faults();

    sim_fault_stall_reads("/mnt/mmc0/", 600000);
    std::atomic<ssize_t> got{-2};
    std::thread reader([&] {
        char b[16];
        const int rfd = bsp_open("/mnt/mmc0/slow", O_RDONLY);
        got = rfd < 0 ? -1 : bsp_read(rfd, b, sizeof b);
        if (rfd >= 0) bsp_close(rfd);
    });
    while (got.load() == -2) {
        sim_fault_clear_path_faults();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reader.join();
    EXPECT_EQ(got.load(), 6);
}

// A fault after a number of calls hits one chosen write or fsync; failing opens refuse reads and
// writes alike under their prefix (streams and descriptors), `count` times or until cleared,
// and a write fault under the same prefix never hides one.
TEST_F(SimFaultTest, FailuresAtAChosenCallAndFailingOpens) {
    sim_fault_fail_writes_after("/mnt/mmc0/", EIO, 2, 1);
    int fd = bsp_open("/mnt/mmc0/f", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(bsp_write(fd, "a", 1), 1);
    EXPECT_EQ(bsp_write(fd, "b", 1), 1);
    errno = 0;
    EXPECT_EQ(bsp_fsync(fd), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(bsp_write(fd, "c", 1), 1);
    bsp_close(fd);
    EXPECT_EQ(root.read("/mnt/mmc0/f"), "abc");
    sim_fault_clear_path_faults();

    root.write("/tmp/q/a.eml", "A");
    root.write("/tmp/q/b.eml", "B");
    sim_fault_fail_writes("/tmp/q/", ENOSPC, -1);
    sim_fault_fail_opens("/tmp/q/a", EMFILE, 2);
    errno = 0;
    EXPECT_EQ(bsp_fopen("/tmp/q/a.eml", "r"), nullptr);
    EXPECT_EQ(errno, EMFILE);
    EXPECT_EQ(bsp_open("/tmp/q/a.eml", O_WRONLY), -1);
    FILE* f = bsp_fopen("/tmp/q/a.eml", "r");  // the count is spent
    ASSERT_NE(f, nullptr);
    fclose(f);
    f = bsp_fopen("/tmp/q/b.eml", "r");
    ASSERT_NE(f, nullptr);
    fclose(f);
    sim_fault_fail_opens("/tmp/q/", EIO, -1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bsp_fopen("/tmp/q/b.eml", "r"), nullptr);
    sim_fault_clear_path_faults();
    f = bsp_fopen("/tmp/q/b.eml", "r");
    ASSERT_NE(f, nullptr);
    fclose(f);
}

// A failing read comes after a good open: the stream reads what the skipped reads brought, then
// reports an error (not the file's end), `count` times or until cleared; other paths and the
// reads after the count read on.
TEST_F(SimFaultTest, FailingReadsAfterAGoodOpen) {
    std::string big(3 * 65536, 'x');
    root.write("/tmp/q/a.drv", big);
    root.write("/tmp/q/b.drv", "B");
    sim_fault_fail_reads("/tmp/q/a", EIO, 1, 1);
    FILE* f = bsp_fopen("/tmp/q/a.drv", "rb");
    ASSERT_NE(f, nullptr);
    std::string got(big.size(), 0);
    errno = 0;
    const size_t n = fread(&got[0], 1, got.size(), f);
    EXPECT_LT(n, big.size());
    EXPECT_GT(n, 0u);
    EXPECT_TRUE(ferror(f));
    EXPECT_FALSE(feof(f));
    EXPECT_EQ(errno, EIO);
    fclose(f);
    f = bsp_fopen("/tmp/q/b.drv", "r");
    ASSERT_NE(f, nullptr);
    char c = 0;
    EXPECT_EQ(fread(&c, 1, 1, f), 1u);
    fclose(f);
    f = bsp_fopen("/tmp/q/a.drv", "rb");  // the count is spent
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fread(&got[0], 1, got.size(), f), big.size());
    fclose(f);
    sim_fault_fail_reads("/tmp/q/", ENXIO, 0, -1);
    f = bsp_fopen("/tmp/q/b.drv", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fread(&c, 1, 1, f), 0u);
    EXPECT_TRUE(ferror(f));
    fclose(f);
    sim_fault_clear_path_faults();
    f = bsp_fopen("/tmp/q/b.drv", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fread(&c, 1, 1, f), 1u);
    fclose(f);
}

// The fields of each line of a refusal log (STAMP PID OUT OP ERR PATH).
std::vector<std::vector<std::string>> RefusalLines(const std::string& text) {
    std::vector<std::vector<std::string>> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::vector<std::string> fields;
        std::string line = text.substr(at, end - at);
        for (size_t i = 0; i < line.size();) {
            size_t j = line.find(' ', i);
            if (j == std::string::npos || fields.size() == 5) j = line.size();
            fields.push_back(line.substr(i, j - i));
            i = j + 1;
        }
        out.push_back(fields);
        at = end + 1;
    }
    return out;
}

double MonotonicNow() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A dying card refuses what would make or change a file or a folder on it (reads still pass),
// `count` times or until cleared, and each refusal under a logged prefix is one line: when,
// which program, where its output stood (what it had printed before), the call, the errno and
// the path. A fault that fails only writes leaves creates alone.
TEST_F(SimFaultTest, DyingCardRefusesCreatesAndOpensForWritingAndLogsEachRefusal) {
    root.write("/mnt/mmc0/old", "kept");
    root.mkdirs("/mnt/mmc1");
    root.mkdirs("/sim/card");
    const std::string log = root.host("/sim/card/mmc0.refused");
    sim_fault_log_refusals("/mnt/mmc0/", log.c_str());
    sim_fault_fail_card("/mnt/mmc0/", EIO, -1);

    // The program's output is a file here, as on the board: a refusal tells how much of it came first.
    const int saved_err = dup(STDERR_FILENO);
    ASSERT_GE(saved_err, 0);
    const int out = open(root.host("/sim/out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out, 0);
    dup2(out, STDERR_FILENO);
    close(out);
    ASSERT_EQ(write(STDERR_FILENO, "before\n", 7), 7);
    const double t0 = MonotonicNow();
    errno = 0;
    EXPECT_EQ(bsp_open("/mnt/mmc0/new", O_WRONLY | O_CREAT | O_TRUNC, 0644), -1);
    EXPECT_EQ(errno, EIO);
    ASSERT_EQ(write(STDERR_FILENO, "after\n", 6), 6);
    const double t1 = MonotonicNow();
    dup2(saved_err, STDERR_FILENO);
    close(saved_err);

    errno = 0;
    EXPECT_EQ(bsp_mkdir("/mnt/mmc0/media", 0755), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(bsp_open("/mnt/mmc0/old", O_WRONLY), -1);
    EXPECT_EQ(bsp_fopen("/mnt/mmc0/old", "a"), nullptr);
    FILE* f = bsp_fopen("/mnt/mmc0/old", "r");
    ASSERT_NE(f, nullptr);
    fclose(f);
    const int other = bsp_open("/mnt/mmc1/new", O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(other, 0);
    bsp_close(other);
    EXPECT_FALSE(root.exists("/mnt/mmc0/new"));
    EXPECT_FALSE(root.exists("/mnt/mmc0/media"));
    EXPECT_EQ(root.read("/mnt/mmc0/old"), "kept");

    const auto lines = RefusalLines(root.read("/sim/card/mmc0.refused"));
    ASSERT_EQ(lines.size(), 4u);
    const char* ops[] = {"create", "mkdir", "open", "open"};
    const char* paths[] = {"/mnt/mmc0/new", "/mnt/mmc0/media", "/mnt/mmc0/old", "/mnt/mmc0/old"};
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].size(), 6u) << i;
        EXPECT_EQ(lines[i][1], std::to_string(getpid())) << i;
        EXPECT_EQ(lines[i][3], ops[i]) << i;
        EXPECT_EQ(lines[i][4], "EIO") << i;
        EXPECT_EQ(lines[i][5], paths[i]) << i;
    }
    const double stamp = atof(lines[0][0].c_str());
    EXPECT_GE(stamp, t0 - 1e-6);
    EXPECT_LE(stamp, t1 + 1e-6);
    EXPECT_EQ(lines[0][2], "7");  // "before\n" was out, "after\n" not yet

    // Writes on a file opened before the card began to fail are refused and logged too; a
    // counted fault ends with its count; once cleared, nothing more is refused or logged.
    sim_fault_clear_path_faults();
    int fd = bsp_open("/mnt/mmc0/late", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    sim_fault_fail_card("/mnt/mmc0/", ENOSPC, 2);
    EXPECT_EQ(bsp_write(fd, "x", 1), -1);
    EXPECT_EQ(bsp_fsync(fd), -1);
    EXPECT_EQ(bsp_write(fd, "y", 1), 1);
    bsp_close(fd);
    sim_fault_clear_path_faults();
    sim_fault_fail_writes("/mnt/mmc0/", EIO, -1);
    fd = bsp_open("/mnt/mmc0/made", O_WRONLY | O_CREAT, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(bsp_write(fd, "z", 1), -1);
    bsp_close(fd);
    sim_fault_clear_path_faults();
    EXPECT_EQ(Put("/mnt/mmc0/made", "ok", true), 0);
    const auto all = RefusalLines(root.read("/sim/card/mmc0.refused"));
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all[4][3] + " " + all[4][4], "write ENOSPC");
    EXPECT_EQ(all[5][3] + " " + all[5][4], "sync ENOSPC");
    EXPECT_EQ(all[6][3] + " " + all[6][4] + " " + all[6][5], "write EIO /mnt/mmc0/made");
}

// The siblings of a create: a rename, an rmdir, a chmod and a symlink change the card's folders
// too, so a dying card refuses and logs each (on either side of a rename); a card out of room
// (ENOSPC) refuses only writes, so they pass there.
TEST_F(SimFaultTest, DyingCardRefusesRenamesRemovalsOfFoldersAndChmodsToo) {
    root.write("/mnt/mmc0/a", "kept");
    root.mkdirs("/mnt/mmc0/dir");
    root.mkdirs("/mnt/mmc0/dir2");
    root.write("/tmp/in", "from tmp");
    root.mkdirs("/sim/card");
    sim_fault_log_refusals("/mnt/mmc0/", root.host("/sim/card/mmc0.refused").c_str());
    sim_fault_fail_card("/mnt/mmc0/", EIO, -1);
    const int dirfd = open(root.host("/mnt/mmc0").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirfd, 0);
    struct {
        const char* what;
        int (*call)(int dirfd);
        const char* op;
        const char* path;
    } calls[] = {
        {"rename on the card", [](int) { return bsp_rename("/mnt/mmc0/a", "/mnt/mmc0/b"); }, "rename",
         "/mnt/mmc0/a"},
        {"rename onto the card", [](int) { return bsp_rename("/tmp/in", "/mnt/mmc0/in"); }, "rename",
         "/mnt/mmc0/in"},
        {"rmdir", [](int) { return bsp_rmdir("/mnt/mmc0/dir"); }, "rmdir", "/mnt/mmc0/dir"},
        {"rmdir by a folder's descriptor", [](int fd) { return bsp_unlinkat(fd, "dir2", AT_REMOVEDIR); },
         "rmdir", "/mnt/mmc0/dir2"},
        {"chmod", [](int) { return bsp_chmod("/mnt/mmc0/a", 0444); }, "chmod", "/mnt/mmc0/a"},
        {"symlink", [](int) { return bsp_symlink("a", "/mnt/mmc0/link"); }, "symlink", "/mnt/mmc0/link"},
    };
    for (const auto& c : calls) {
        errno = 0;
        EXPECT_EQ(c.call(dirfd), -1) << c.what;
        EXPECT_EQ(errno, EIO) << c.what;
    }
    EXPECT_EQ(root.read("/mnt/mmc0/a"), "kept");
    EXPECT_FALSE(root.exists("/mnt/mmc0/b"));
    EXPECT_FALSE(root.exists("/mnt/mmc0/in"));
    EXPECT_TRUE(root.exists("/tmp/in"));
    EXPECT_TRUE(root.exists("/mnt/mmc0/dir"));
    EXPECT_TRUE(root.exists("/mnt/mmc0/dir2"));
    EXPECT_FALSE(root.exists("/mnt/mmc0/link"));
    struct stat st;
    ASSERT_EQ(stat(root.host("/mnt/mmc0/a").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 0222, 0u);
    const auto lines = RefusalLines(root.read("/sim/card/mmc0.refused"));
    ASSERT_EQ(lines.size(), sizeof calls / sizeof calls[0]);
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].size(), 6u) << calls[i].what;
        EXPECT_EQ(lines[i][3] + " " + lines[i][4] + " " + lines[i][5],
                  std::string(calls[i].op) + " EIO " + calls[i].path)
            << calls[i].what;
    }

    sim_fault_clear_path_faults();
    sim_fault_fail_card("/mnt/mmc0/", ENOSPC, -1);
    EXPECT_EQ(bsp_rename("/mnt/mmc0/a", "/mnt/mmc0/b"), 0);
    EXPECT_EQ(bsp_chmod("/mnt/mmc0/b", 0644), 0);
    EXPECT_EQ(bsp_unlinkat(dirfd, "dir2", AT_REMOVEDIR), 0);
    EXPECT_EQ(bsp_rmdir("/mnt/mmc0/dir"), 0);
    close(dirfd);
    EXPECT_EQ(RefusalLines(root.read("/sim/card/mmc0.refused")).size(), lines.size());
}

// The log stays bounded however long a card fails: past the bound the older lines move aside
// once (the oldest go), and the newest refusal is always in the log itself.
TEST_F(SimFaultTest, RefusalLogIsBoundedAndKeepsTheNewest) {
    root.mkdirs("/sim/card");
    const std::string log = root.host("/sim/card/mmc0.refused");
    sim_fault_log_refusals("/mnt/mmc0/", log.c_str());
    sim_fault_fail_card("/mnt/mmc0/", EIO, -1);
    // About three bounds' worth of refusals.
    const std::string name = "/mnt/mmc0/media/normal/20260101/00/0000000001_20260101_000000_001.mdt";
    const int n = 3 * kRefusalLogMax / (int)(name.size() + 40);
    for (int i = 0; i < n; ++i) EXPECT_EQ(bsp_open(name.c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(bsp_open("/mnt/mmc0/last", O_WRONLY | O_CREAT, 0644), -1);
    struct stat st;
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    EXPECT_LT(st.st_size, kRefusalLogMax + 256);
    ASSERT_EQ(stat((log + ".1").c_str(), &st), 0);
    EXPECT_LT(st.st_size, kRefusalLogMax + 256);
    EXPECT_GE(st.st_size, kRefusalLogMax);
    const auto lines = RefusalLines(root.read("/sim/card/mmc0.refused"));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().back(), "/mnt/mmc0/last");
}

// A whole program armed through the environment stops at the cut, after settling what it had
// not synced; the next start finds the result.
TEST_F(SimFaultTest, ProgramArmedFromTheEnvironmentStopsAtTheCut) {
    root.write("/mnt/mmc0/cfg", "old");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("DR_SIM_POWER_CUT", "3:1", 1);
        if (sim_fault_arm_from_env() != 1) _exit(1);
        int rc = Put("/mnt/user0/a", "synced", false);  // 1
        rc |= Put("/mnt/mmc0/cfg.tmp", "new", true);    // 2 the data, 3 the sync: cut
        _exit(rc == 0 ? 2 : 3);                         // not reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), SIM_FAULT_EXIT_STATUS);
    EXPECT_EQ(root.read("/mnt/user0/a"), "synced");
    EXPECT_EQ(root.read("/mnt/mmc0/cfg"), "old");
    // The temporary was never synced: gone, empty or holding what was written.
    const std::string tmp = root.read("/mnt/mmc0/cfg.tmp");
    EXPECT_TRUE(tmp.empty() || tmp == "new") << tmp;

    setenv("DR_SIM_POWER_CUT", "bytes", 1);
    EXPECT_EQ(sim_fault_arm_from_env(), -1);
    unsetenv("DR_SIM_POWER_CUT");
    EXPECT_EQ(sim_fault_arm_from_env(), 0);
}

// A cut armed on a rename falls right after the first rename that succeeds to a name with the
// suffix, in a program the cut may fall in: a clip written under a temporary name, renamed to a
// work name and then to its final one. The power goes before the folder is synced, so the model
// may still take renames back; NAND markers (written synchronously) show where the program
// stopped.
struct RenameCutCase {
    const char* cut;  // DR_SIM_POWER_CUT, without the seed
    bool flushed;     // the clip's data was synced before its renames
    bool cuts;        // the power goes at the rename to clip.event
};

TEST_F(SimFaultTest, RenameCutFallsRightAfterTheMatchingRename) {
    const std::string clip = "0123456789abcdef";
    std::string data;
    while (data.size() < 3 * 512 + 100) data += clip;  // four sectors, the last one partly
    const RenameCutCase cases[] = {
        {"rename=.event", true, true},
        {"rename=.event@net_", true, true},       // the cut aimed at network programs: this is one
        {"rename=nt", false, true},               // any end of the name; an unflushed clip
        {"rename=.event@recorder", true, false},  // another program's rename would take it
        {"rename=.mdt", true, false},             // no rename to such a name comes
    };
    for (const auto& c : cases) {
        std::set<std::string> seen;
        for (unsigned seed = 1; seed <= (c.cuts ? 8u : 1u); ++seed) {
            SCOPED_TRACE(std::string(c.cut) + " seed " + std::to_string(seed));
            for (const char* p : {"/mnt/mmc0/clip.tmp", "/mnt/mmc0/clip.part", "/mnt/mmc0/clip.event",
                                  "/mnt/user0/between", "/mnt/user0/after", "/sim/power_cut.log"})
                unlink(root.host(p).c_str());
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                program_invocation_short_name = const_cast<char*>("net_zlx");
                std::string cut = c.cut;
                const size_t at = cut.find('@');
                cut.insert(at == std::string::npos ? cut.size() : at, ":" + std::to_string(seed));
                setenv("DR_SIM_POWER_CUT", cut.c_str(), 1);
                if (sim_fault_arm_from_env() != 1) _exit(1);
                if (Put("/mnt/mmc0/clip.tmp", data, c.flushed) != 0) _exit(2);
                if (bsp_rename("/mnt/mmc0/clip.tmp", "/mnt/mmc0/clip.part") != 0) _exit(3);
                if (Put("/mnt/user0/between", "b", false) != 0) _exit(5);
                if (bsp_rename_noreplace("/mnt/mmc0/clip.part", "/mnt/mmc0/clip.event") != 0) _exit(6);
                Put("/mnt/user0/after", "a", false);
                _exit(4);  // the cut did not come
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), c.cuts ? SIM_FAULT_EXIT_STATUS : 4);
            // Not at the first rename, and nothing after the second.
            EXPECT_TRUE(root.exists("/mnt/user0/between"));
            EXPECT_EQ(root.exists("/mnt/user0/after"), !c.cuts);
            const std::string log = root.read("/sim/power_cut.log");
            if (!c.cuts) {
                EXPECT_EQ(log, "");
                EXPECT_EQ(root.read("/mnt/mmc0/clip.event"), data);
                continue;
            }
            EXPECT_NE(log.find(" net_zlx rename "), std::string::npos) << log;
            // The clip is under one of its names, or gone with its unsynced creation.
            int names = 0;
            std::string got;
            for (const char* p : {"/mnt/mmc0/clip.tmp", "/mnt/mmc0/clip.part", "/mnt/mmc0/clip.event"}) {
                if (!root.exists(p)) continue;
                names++;
                got = root.read(p);
                if (strcmp(p, "/mnt/mmc0/clip.event") == 0) seen.insert("renamed");
            }
            ASSERT_LE(names, 1);
            if (c.flushed) {
                EXPECT_EQ(names, 1);
                EXPECT_EQ(got, data);  // synced data survives whatever its name
                continue;
            }
            // Unsynced data: each sector is the one written or zeros, the size is all or nothing.
            if (names == 0) continue;
            EXPECT_TRUE(got.empty() || got.size() == data.size()) << got.size();
            for (size_t at = 0; at < got.size(); at += 512) {
                const std::string sector = got.substr(at, 512);
                EXPECT_TRUE(sector == data.substr(at, 512) || sector == std::string(sector.size(), '\0'))
                    << at;
            }
            if (got != data) seen.insert("settled");
        }
        if (c.cuts) {
            EXPECT_TRUE(seen.count("renamed")) << c.cut << ": the rename was never kept";
        }
        if (c.cuts && !c.flushed) {
            EXPECT_TRUE(seen.count("settled")) << c.cut << ": the unsynced clip was never settled";
        }
    }
    unlink(root.host("/sim/power_cut.log").c_str());
    // Malformed forms are refused; the longest suffix is taken.
    for (const char* bad : {"rename=", "rename=:1", "rename=.ev/nt", "rename=.event@", "rename=.event:1:2",
                            "rename=0123456789012345678901234567890x"}) {
        SCOPED_TRACE(bad);
        setenv("DR_SIM_POWER_CUT", bad, 1);
        EXPECT_EQ(sim_fault_arm_from_env(), -1);
    }
    unsetenv("DR_SIM_POWER_CUT");
    const pid_t pid = fork();  // an armed program stops at the cut: not this one
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("DR_SIM_POWER_CUT", "rename=0123456789012345678901234567890", 1);
        _exit(sim_fault_arm_from_env() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The cut is the board's: a program that an armed one starts (its network program) joins the
// board's count, and wherever the cut falls every program of the board loses power, each settling
// what it had not synced and ending with the power-cut status.
struct BoardCutCase {
    const char* cut;     // DR_SIM_POWER_CUT ("@" aims at the child's name)
    const char* first;   // what the child's first write leaves
    const char* second;  // what its second write leaves
};

TEST_F(SimFaultTest, TheCutOfTheBoardStopsEveryProgramOnIt) {
#if defined(__SANITIZE_THREAD__)
    // The child stands for a program started without an exec: its watch thread would start
    // after a fork of a process with threads, which the thread sanitizer does not run.
    GTEST_SKIP() << "the thread sanitizer refuses threads started after a multi-threaded fork";
#endif
    // Parent: one unsynced card write (write 1, 4 bytes); child: "one" (write 2) then "twotwo".
    const BoardCutCase cases[] = {
        {"3", "one", ""},                  // the child's second write is the board's third
        {"bytes=9", "one", "tw"},          // 4 + 3 + 2: cut two bytes into the child's second write
        {"1@sim_fault_child", "", ""},     // the parent made write 1; the cut waits for the child's
    };
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Unreap {
        ~Unreap() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } unreap;
    for (const auto& c : cases) {
        bool dropped = false;  // the parent's unsynced write fell back at some seed
        for (unsigned seed = 1; seed <= 12 && !dropped; ++seed) {
            SCOPED_TRACE(std::string(c.cut) + " seed " + std::to_string(seed));
            root.write("/mnt/mmc0/p", "old!");
            unlink(root.host("/mnt/user0/c1").c_str());
            unlink(root.host("/mnt/user0/c2").c_str());
            int ready[2];
            ASSERT_EQ(pipe(ready), 0);
            pid_t parent = fork();
            ASSERT_GE(parent, 0);
            if (parent == 0) {
                // The program the board runs (the recorder).
                close(ready[0]);
                std::string cut = c.cut;
                const size_t at = cut.find('@');
                cut.insert(at == std::string::npos ? cut.size() : at, ":" + std::to_string(seed));
                setenv("DR_SIM_POWER_CUT", cut.c_str(), 1);
                if (sim_fault_arm_from_env() != 1) _exit(1);
                if (Put("/mnt/mmc0/p", "new!", false) != 0) _exit(2);
                pid_t child = fork();
                if (child == 0) {
                    // The program it starts (as after an exec: armed anew from the environment).
                    program_invocation_short_name = const_cast<char*>("sim_fault_child");
                    if (sim_fault_arm_from_env() != 1) _exit(1);
                    Put("/mnt/user0/c1", "one", false);
                    Put("/mnt/user0/c2", "twotwo", false);
                    _exit(4);  // the cut did not come
                }
                if (write(ready[1], &child, sizeof child) != (ssize_t)sizeof child) _exit(6);
                // This program makes no write: it waits for the board to lose power.
                struct pollfd none = {-1, 0, 0};
                poll(&none, 1, 60000);
                _exit(7);
            }
            close(ready[1]);
            pid_t child = -1;
            ASSERT_EQ(read(ready[0], &child, sizeof child), (ssize_t)sizeof child);
            close(ready[0]);
            int status = 0;
            ASSERT_EQ(waitpid(parent, &status, 0), parent);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), SIM_FAULT_EXIT_STATUS) << "7: the parent never lost power";
            // The orphaned child came to this process (a subreaper).
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), SIM_FAULT_EXIT_STATUS);
            EXPECT_EQ(root.read("/mnt/user0/c1"), c.first);
            EXPECT_EQ(root.read("/mnt/user0/c2"), c.second);
            const std::string log = root.read("/sim/power_cut.log");
            EXPECT_NE(log.find(" sim_fault_child write "), std::string::npos) << log;
            unlink(root.host("/sim/power_cut.log").c_str());
            const std::string p = root.read("/mnt/mmc0/p");
            EXPECT_TRUE(p == "old!" || p == "new!") << p;
            dropped = p == "old!";
            if (HasFailure()) return;
        }
        EXPECT_TRUE(dropped) << c.cut << ": the parent's unsynced write was never taken back";
    }
}

// The network programs reach the card's tmp folder through a link in /tmp ("/tmp/network",
// relative, as they make it; or naming the folder's host path). A clip written there and renamed
// to its final name is the card's file: a cut settles it exactly as it settles the same calls made
// on the card's own path (same seed, same outcome), so an unsynced clip may come back empty, torn
// or gone; a synced one stays whole under one of its names.
struct LinkedCutCase {
    const char* what;
    bool host_target;  // the link names the folder's host path, not a path relative to /tmp
    bool synced;       // the clip is synced before its rename
};

TEST_F(SimFaultTest, CardFileReachedThroughALinkIsSettledAsTheCardsOwn) {
    const std::string clip = "0123456789abcdef";
    std::string data;
    while (data.size() < 3 * 512 + 100) data += clip;
    const LinkedCutCase cases[] = {
        {"relative link, unsynced clip", false, false},
        {"host link, unsynced clip", true, false},
        {"relative link, synced clip", false, true},
    };
    const char* names[] = {"/mnt/mmc0/tmp/work/clip.part", "/mnt/mmc0/tmp/work/clip.event"};
    // What a cut with `seed` leaves of the clip's names, its calls made through `dir`.
    auto run = [&](const std::string& dir, bool synced, uint32_t seed) {
        for (const char* n : names) unlink(root.host(n).c_str());
        sim_fault_reset();
        EXPECT_EQ(Put((dir + "/clip.part").c_str(), data, synced), 0);
        EXPECT_EQ(bsp_rename_noreplace((dir + "/clip.part").c_str(), (dir + "/clip.event").c_str()), 0);
        sim_fault_arm_power_cut(1, seed);
        sim_fault_apply_power_cut();
        std::vector<std::string> left;
        for (const char* n : names) {
            const std::string got = root.read(n);
            if (!root.exists(n))
                left.push_back("none");
            else if (got == data || got.empty())
                left.push_back(got.empty() ? "empty" : "whole");
            else
                left.push_back("torn " + std::to_string(got.size()) + " " +
                               std::to_string(std::hash<std::string>()(got)));
        }
        return left;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::set<std::string> seen;
        for (uint32_t seed = 1; seed <= 24; ++seed) {
            SCOPED_TRACE(seed);
            root.mkdirs("/mnt/mmc0/tmp/work");
            root.mkdirs("/tmp");
            const std::vector<std::string> direct = run("/mnt/mmc0/tmp/work", c.synced, seed);
            unlink(root.host("/tmp/network").c_str());
            ASSERT_EQ(bsp_symlink(c.host_target ? root.host("/mnt/mmc0/tmp").c_str() : "../mnt/mmc0/tmp",
                                  "/tmp/network"),
                      0);
            const std::vector<std::string> linked = run("/tmp/network/work", c.synced, seed);
            EXPECT_EQ(linked, direct);
            EXPECT_FALSE(root.exists("/tmp/network"));  // /tmp went with the power
            const int whole = (linked[0] == "whole") + (linked[1] == "whole");
            if (c.synced) {
                EXPECT_EQ(whole, 1);
                EXPECT_TRUE(linked[0] == "none" || linked[1] == "none");
            } else if (whole == 0) {
                seen.insert(linked[0] == "none" && linked[1] == "none" ? "gone" : "not whole");
            }
        }
        if (!c.synced) {
            EXPECT_EQ(seen.size(), 2u) << "an unsynced clip was never taken back by the cut";
        }
    }
}

// A card fault covers what is reached through a link to the card: a failing card refuses a create,
// a write, a rename, a removal and a folder made through /tmp/network as on its own path, logged
// under the card's path; the link itself lives in /tmp, and removing it is no call on the card.
// statfs through the link answers as the card's.
TEST_F(SimFaultTest, CardFaultsReachCallsMadeThroughALinkToTheCard) {
    st_SIM_CARD card;
    ASSERT_EQ(sim_card_insert(0, card), 0);
    root.mkdirs("/mnt/mmc0/tmp/work");
    root.write("/mnt/mmc0/tmp/work/old.event", "kept");
    root.mkdirs("/sim/card");
    ASSERT_EQ(bsp_symlink("../mnt/mmc0/tmp", "/tmp/network"), 0);
    struct statfs direct, linked;
    ASSERT_EQ(bsp_statfs("/mnt/mmc0", &direct), 0);
    ASSERT_EQ(bsp_statfs("/tmp/network/work", &linked), 0);
    EXPECT_EQ(linked.f_type, direct.f_type);
    EXPECT_EQ(linked.f_blocks, direct.f_blocks);
    EXPECT_EQ(linked.f_bsize, direct.f_bsize);

    const int open_before = bsp_open("/tmp/network/work/open.event", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(open_before, 0);
    sim_fault_log_refusals("/mnt/mmc0/", root.host("/sim/card/mmc0.refused").c_str());
    sim_fault_fail_card("/mnt/mmc0/", EIO, -1);
    struct {
        const char* what;
        int (*call)(int fd);
        const char* op;
        const char* path;
    } calls[] = {
        {"create", [](int) { return bsp_open("/tmp/network/work/new.event", O_WRONLY | O_CREAT, 0644); },
         "create", "/mnt/mmc0/tmp/work/new.event"},
        {"write", [](int fd) { return (int)bsp_write(fd, "x", 1); }, "write",
         "/mnt/mmc0/tmp/work/open.event"},
        {"rename", [](int) { return bsp_rename("/tmp/network/work/old.event", "/tmp/network/work/b.event"); },
         "rename", "/mnt/mmc0/tmp/work/old.event"},
        {"unlink", [](int) { return bsp_unlink("/tmp/network/work/old.event"); }, "unlink",
         "/mnt/mmc0/tmp/work/old.event"},
        {"mkdir", [](int) { return bsp_mkdir("/tmp/network/outbox", 0755); }, "mkdir",
         "/mnt/mmc0/tmp/outbox"},
        {"truncate", [](int) { return bsp_truncate("/tmp/network/work/old.event", 0); }, "truncate",
         "/mnt/mmc0/tmp/work/old.event"},
    };
    for (const auto& c : calls) {
        errno = 0;
        EXPECT_EQ(c.call(open_before), -1) << c.what;
        EXPECT_EQ(errno, EIO) << c.what;
    }
    bsp_close(open_before);
    EXPECT_FALSE(root.exists("/mnt/mmc0/tmp/work/new.event"));
    EXPECT_FALSE(root.exists("/mnt/mmc0/tmp/outbox"));
    EXPECT_EQ(root.read("/mnt/mmc0/tmp/work/old.event"), "kept");
    EXPECT_EQ(root.read("/mnt/mmc0/tmp/work/open.event"), "");
    const auto lines = RefusalLines(root.read("/sim/card/mmc0.refused"));
    ASSERT_EQ(lines.size(), sizeof calls / sizeof calls[0]);
    for (size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].size(), 6u) << calls[i].what;
        EXPECT_EQ(lines[i][3] + " " + lines[i][4] + " " + lines[i][5],
                  std::string(calls[i].op) + " EIO " + calls[i].path)
            << calls[i].what;
    }
    // The links are /tmp's, and a file beside them too: a rename onto a link replaces the link,
    // not the card's file it names.
    EXPECT_EQ(Put("/tmp/beside", "t", false), 0);
    root.write("/mnt/mmc0/log/system.log", "card log");
    ASSERT_EQ(bsp_symlink("../mnt/mmc0/log/system.log", "/tmp/system.log"), 0);
    EXPECT_EQ(bsp_rename("/tmp/beside", "/tmp/system.log"), 0);
    EXPECT_EQ(root.read("/tmp/system.log"), "t");
    EXPECT_EQ(root.read("/mnt/mmc0/log/system.log"), "card log");
    EXPECT_EQ(bsp_unlink("/tmp/network"), 0);
    EXPECT_TRUE(root.exists("/mnt/mmc0/tmp/work/old.event"));
    EXPECT_EQ(RefusalLines(root.read("/sim/card/mmc0.refused")).size(), lines.size());
}

// A format's run counts the bytes it writes to the card's tables: a cut counted in bytes whose
// point lies within them falls in the run (the program runs in its cut mode, and the board's cut
// log names the run); a point past them falls on the next write. A program that writes no card
// counts no bytes.
struct RunByteCutCase {
    const char* what;
    const char* program;
    uint64_t point;     // DR_SIM_POWER_CUT's bytes; 100 bytes are written before the run
    bool in_run;        // the cut falls in the run
    size_t next_keeps;  // otherwise: what the next write of 60 bytes keeps
};

TEST_F(SimFaultTest, ByteCutWithinAFormatsRunFallsInTheRun) {
    const uint64_t w = kCardProgramRunBytes;
    const RunByteCutCase cases[] = {
        {"the run's first byte", "mkdosfs", 101, true, 0},
        {"the run's last byte", "/sbin/mkdosfs", 100 + w - 1, true, 0},
        {"right at the run's end", "mkdosfs", 100 + w, false, 0},
        {"past the run", "mkdosfs", 100 + w + 10, false, 10},
        {"a program that writes no card", "route", 110, false, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The layer alone.
        sim_fault_reset();
        sim_fault_arm_power_cut_bytes(c.point, 1);
        ASSERT_EQ(Put("/mnt/user0/before", std::string(100, 'a'), false), 0);
        EXPECT_EQ(sim_fault_program_run(c.program), c.in_run ? 1 : 0);
        EXPECT_EQ(sim_fault_power_cut_happened(), c.in_run);
        if (!c.in_run) {
            EXPECT_EQ(Put("/mnt/user0/after", std::string(60, 'b'), false), -1);
            EXPECT_EQ(root.read("/mnt/user0/after"), std::string(c.next_keeps, 'b'));
        }
        sim_fault_disable();

        // The board's count, in a program armed from the environment.
        unlink(root.host("/sim/power_cut.log").c_str());
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("DR_SIM_POWER_CUT", ("bytes=" + std::to_string(c.point) + ":1").c_str(), 1);
            if (sim_fault_arm_from_env() != 1) _exit(1);
            if (Put("/mnt/user0/before", std::string(100, 'a'), false) != 0) _exit(2);
            const int power = sim_fault_program_run(c.program);
            if (power == 1) sim_fault_program_cut_done();  // the run in its cut mode ends the program
            if (power != 0) _exit(3);
            Put("/mnt/user0/after", std::string(60, 'b'), false);
            _exit(4);  // the cut did not come
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), SIM_FAULT_EXIT_STATUS);
        const auto fields = RefusalLines(root.read("/sim/power_cut.log"));
        ASSERT_EQ(fields.size(), 1u);
        ASSERT_EQ(fields[0].size(), 5u);
        const uint64_t run_bytes = strcmp(c.program, "route") == 0 ? 0 : w;
        EXPECT_EQ(fields[0][2], c.in_run ? "run" : "write");
        EXPECT_EQ(fields[0][4], std::to_string(100 + run_bytes + (c.in_run ? 0 : 60)));
        if (!c.in_run) {
            EXPECT_EQ(root.read("/mnt/user0/after"), std::string(c.next_keeps, 'b'));
        }
    }
    unlink(root.host("/sim/power_cut.log").c_str());
}

// Writers on several threads share one count: exactly the writes before the k-th succeed.
TEST_F(SimFaultTest, OneCutAcrossThreads) {
    sim_fault_reset();
    sim_fault_arm_power_cut(301, 5);
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::string path = "/mnt/mmc0/t" + std::to_string(t);
            int fd = bsp_open(path.c_str(), O_WRONLY | O_CREAT, 0644);
            if (fd < 0) return;
            for (int i = 0; i < 200; ++i)
                if (bsp_write(fd, "0123456789", 10) == 10) ok++;
            bsp_close(fd);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 300);
    EXPECT_TRUE(sim_fault_power_cut_happened());
    sim_fault_apply_power_cut();
}

}  // namespace
