/*
 * Tests the memory, load, CPU, address-map and stack diagnostics against inputs whose figures are
 * known. Files of /proc are written under a TempRoot, and CLogCapture holds the log lines that the
 * tests then search. The CPU step gets its line, time and tick rate as arguments and the map check
 * reads an open FILE, so neither depends on the host's state. The stack check has to run in a real
 * thread with a stack of known size, which StackProbe provides.
 */
#include "dbg.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "dr_log.h"
#include "temp_root.h"
#include "thread.h"

namespace {

// A kernel-shaped /proc/meminfo: the Inactive(anon)/(file) lines come after Inactive, and
// WritebackTmp after Writeback.
std::string Meminfo(int total, int free_kb, int inactive_file, int dirty, int writeback) {
    char text[1024];
    snprintf(text, sizeof text,
             "MemTotal:       %8d kB\n"
             "MemFree:        %8d kB\n"
             "MemAvailable:     999999 kB\n"
             "Buffers:            1234 kB\n"
             "Cached:            56789 kB\n"
             "SwapCached:            0 kB\n"
             "Active:            11111 kB\n"
             "Inactive:          77777 kB\n"
             "Active(anon):       2222 kB\n"
             "Inactive(anon):     3333 kB\n"
             "Active(file):       4444 kB\n"
             "Inactive(file): %8d kB\n"
             "Unevictable:           0 kB\n"
             "Dirty:          %8d kB\n"
             "Writeback:      %8d kB\n"
             "AnonPages:          5555 kB\n"
             "WritebackTmp:       8888 kB\n",
             total, free_kb, inactive_file, dirty, writeback);
    // The return type turns the local buffer into a string of its own before the buffer goes out
    // of scope.
    return text;
}

// The fixture has three lines that begin with Inactive: 77777, then 3333 for (anon), then the
// argument for (file). The record must end with the last one, 300000, so a parser that stops at
// the first match would fail here.
TEST(GetMemory, ReadsTheFiveValuesAndTheLaterInactiveLineWins) {
    TempRoot root;
    root.write("/proc/meminfo", Meminfo(1024000, 200000, 300000, 1500, 2500));
    memStat s{};
    ASSERT_EQ(get_memory(&s), 0);
    EXPECT_EQ(s.mem_total, 1024000);
    EXPECT_EQ(s.mem_free, 200000);
    EXPECT_EQ(s.inactive, 300000);
    EXPECT_EQ(s.dirty, 1500);
    EXPECT_EQ(s.writeback, 2500);  // not WritebackTmp: reading stops at Writeback
}

TEST(GetMemory, MissingFileOrWritebackLineFails) {
    TempRoot root;
    CLogCapture log;
    memStat s{};
    EXPECT_EQ(get_memory(&s), -1);
    EXPECT_TRUE(log.Contains("get_memory: fopen: No such file or directory\n"));

    // Total, free and dirty are present, but the Writeback line that ends the reading is not, and
    // such a partial file must count as a failure.
    root.write("/proc/meminfo", "MemTotal: 1000 kB\nMemFree: 500 kB\nDirty: 7 kB\n");
    EXPECT_EQ(get_memory(&s), -1);
    EXPECT_TRUE(log.Contains("ERROR: Memory not found on /proc/meminfo\n"));
}

// The monitor's system-log lines in a capture.
int MonitorLines(const CLogCapture& log) {
    int n = 0;
    const std::string text = log.Text();
    for (size_t at = text.find("GST:"); at != std::string::npos; at = text.find("GST:", at + 1)) n++;
    return n;
}

// Either figure above 1000 kB brings the log line, not their sum: 1200 or 1001 alone is enough,
// while 1000 and 1000 together stay silent. The snapshot is refreshed in both cases, as the
// get_meminfo checks show.
TEST(MonitorMeminfo, SnapshotKindsAndTheSystemLogThreshold) {
    TempRoot root;
    struct Case {
        int dirty, writeback;
        bool logged;
    } cases[] = {{900, 1200, true}, {1000, 1000, false}, {1001, 0, true}, {0, 0, false}};
    for (const Case& c : cases) {
        CLogCapture log;
        root.write("/proc/meminfo", Meminfo(102400, 20480, 30720, c.dirty, c.writeback));
        EXPECT_EQ(monitor_meminfo(), 0);
        EXPECT_EQ(MonitorLines(log), c.logged ? 1 : 0) << c.dirty << "/" << c.writeback;
        EXPECT_EQ(get_meminfo(MEMINFO_DIRTY), c.dirty);
        EXPECT_EQ(get_meminfo(MEMINFO_WRITEBACK), c.writeback);
    }
    // the snapshot now holds the last case
    struct Kind {
        int kind, value;
    } kinds[] = {{0, 0}, {1, 0}, {2, 102400}, {3, 20480}, {4, 30720}, {5, 20480}, {-1, 20480}};
    // Kinds 2, 3 and 4 give total, free and inactive memory. The values 5 and -1 lie outside the
    // known kinds and give the free figure, 20480, just as 3 does.
    for (const Kind& k : kinds) EXPECT_EQ(get_meminfo(k.kind), k.value) << k.kind;
    memStat s{};
    get_meminfo2(&s);
    EXPECT_EQ(s.mem_total, 102400);
    EXPECT_EQ(s.inactive, 30720);

    // the line itself (buffer-pool figures depend on the process; the rest is fixed)
    CLogCapture log;
    root.write("/proc/meminfo", Meminfo(102400, 20480, 30720, 900, 1200));
    monitor_meminfo();
    const std::string text = log.Text();
    // Searching backwards from position 0 can match only there, so this tests that the text starts
    // with the prefix.
    EXPECT_EQ(text.rfind("GST:", 0), 0u) << text;
    // The used part is what neither free nor inactive memory covers: 102400 - 20480 - 30720 =
    // 51200 kB, which is 50 MB or 50 % of the total.
    const std::string tail =
        " MEM:50.00 % (T:100.0MB,F:20.0MB,I:30.0MB,U:50.000MB), Dirty:900 kB,WriteBack:1200 kB\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

    // a failed read keeps the snapshot and is reported
    root.write("/proc/meminfo", "nothing here\n");
    EXPECT_EQ(monitor_meminfo(), -1);
    EXPECT_EQ(get_meminfo(MEMINFO_TOTAL), 102400);
}

TEST(GetLoadavg, ReadsThreeFloatsAndLeavesTheRecordWhenMissing) {
    TempRoot root;
    // The 9.0 marks show whether the record was touched. A missing file also returns 0, so a
    // caller can't tell it from a good read by the result alone.
    loadavgStat s{9.0f, 9.0f, 9.0f};
    EXPECT_EQ(get_loadavg(&s), 0);  // no file
    EXPECT_FLOAT_EQ(s.load1, 9.0f);
    root.write("/proc/loadavg", "0.52 1.25 2.00 1/123 4567\n");
    EXPECT_EQ(get_loadavg(&s), 0);
    EXPECT_FLOAT_EQ(s.load1, 0.52f);
    EXPECT_FLOAT_EQ(s.load5, 1.25f);
    EXPECT_FLOAT_EQ(s.load15, 2.00f);
}

// The three values differ, so a setting printed under another one's name would fail the check.
TEST(GetDirtyInfo, TracesTheThreeSettings) {
    TempRoot root;
    root.write("/proc/sys/vm/dirty_background_ratio", "10\n");
    root.write("/proc/sys/vm/dirty_expire_centisecs", "3000\n");
    root.write("/proc/sys/vm/dirty_ratio", "20\n");
    CLogCapture log;
    EXPECT_EQ(get_dirty_info(), 0);
    EXPECT_TRUE(log.Contains("/get_dirty_info:"));
    EXPECT_TRUE(log.Contains(") dirty_background_ratio(10),dirty_expire_centisecs(3000),dirty_ratio(20)\n"));
}

TEST(CpuRateStep, UsageUserAndSystemSinceThePreviousSample) {
    cpu_rate_t st{};
    // Starting from -1 proves that the first call itself writes zeros to the outputs instead of
    // leaving them alone.
    double seconds = -1, usage = -1, user = -1, system = -1;
    // first sample: figures are zero
    EXPECT_EQ(
        cpu_rate_step(&st, "cpu  1000 7 500 8000 40 3 2 1\n", 100.0, 100, &seconds, &usage, &user, &system),
        0.0);
    EXPECT_EQ(seconds, 0.0);
    EXPECT_EQ(usage, 0.0);
    EXPECT_EQ(user, 0.0);
    EXPECT_EQ(system, 0.0);
    // one second later: 100 ticks, 30 idle (20 idle + 10 iowait), 50 user, 20 system
    double rate =
        cpu_rate_step(&st, "cpu  1050 7 520 8020 50 3 2 1\n", 101.0, 100, &seconds, &usage, &user, &system);
    // Time spent waiting for I/O counts as idle: of the 100 ticks, 20 + 10 are idle, which leaves
    // 70 busy.
    EXPECT_DOUBLE_EQ(usage, 70.0);
    EXPECT_DOUBLE_EQ(user, 50.0);
    EXPECT_DOUBLE_EQ(system, 20.0);
    EXPECT_DOUBLE_EQ(seconds, 1.0);
    EXPECT_DOUBLE_EQ(rate, 70.0);
    // no tick and no time in between: zeros, never a division by zero
    rate =
        cpu_rate_step(&st, "cpu  1050 7 520 8020 50 3 2 1\n", 101.0, 100, &seconds, &usage, &user, &system);
    EXPECT_EQ(rate, 0.0);
    EXPECT_EQ(usage, 0.0);
    EXPECT_EQ(user, 0.0);
    // a line that does not parse changes nothing
    EXPECT_EQ(cpu_rate_step(&st, "intr 1 2 3", 102.0, 100, &seconds, &usage, &user, &system), -1.0);
    // The state still holds the last good sample, so the next line that parses is measured from
    // there.
    EXPECT_EQ(st.user, 1050u);
    EXPECT_EQ(st.time, 101.0);
}

// A host file holding `text`, open for reading.
FILE* Fixture(const std::string& text) {
    // The caller owns the stream; closing it also removes the temporary file.
    FILE* f = tmpfile();
    fputs(text.c_str(), f);
    // After the write the position is at the end of the file, and a reader would find nothing
    // without going back to the start.
    rewind(f);
    return f;
}

TEST(CheckVmMaps, SumsRangesAndWarnsAboveTheLimit) {
    CLogCapture log;
    // The message about a bad line goes to standard output, not to the log, so it needs a capture
    // of its own.
    testing::internal::CaptureStdout();
    // two 64 MiB ranges = 131072 KB, one bad line, one 64-bit range of 4 KB
    const std::string maps =
        "00400000-04400000 r-xp 00000000 08:01 123 /opt/app/recorder\n"
        "10000000-14000000 rw-p 00000000 00:00 0 [heap]\n"
        "garbage line\n"
        "7f0000000000-7f0000001000 r--p 00000000 00:00 0\n";
    // This total is carried from call to call and gives the logged difference: 0 to 131076 is
    // 131076, the same total again logs nothing, and 131071 at the end gives -5.
    long long last = 0;
    FILE* f = Fixture(maps);
    // Each of the first two ranges spans 0x4000000 bytes, or 65536 KB, and the last one 4 KB:
    // 131076 KB in all, 5 above the limit. The bad line adds neither size nor a block.
    EXPECT_EQ(dbg_check_vm_maps(f, &last, 131071), 131076);
    fclose(f);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("invalid maps format 3:garbage line\n"), std::string::npos) << out;
    EXPECT_TRUE(log.Contains("current vm size 131076 KB, 3 block, diff 131076 KB, time("));
    EXPECT_TRUE(log.Contains("VM Size Wrong currnet 128 MB"));
    EXPECT_EQ(last, 131076);

    // the same total again: no size line; no limit: no warning
    log.Clear();
    // The maps hold the bad line again; capturing keeps its message out of the test's own output.
    testing::internal::CaptureStdout();
    f = Fixture(maps);
    dbg_check_vm_maps(f, &last, 0);
    fclose(f);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(log.Contains("current vm size"));
    EXPECT_FALSE(log.Contains("VM Size Wrong"));

    // exactly at the limit: no warning
    f = Fixture("00000000-07fffc00 r--p 0 0 0\n");  // 131071 KB
    dbg_check_vm_maps(f, &last, 131071);
    fclose(f);
    EXPECT_TRUE(log.Contains("current vm size 131071 KB, 1 block, diff -5 KB"));
    EXPECT_FALSE(log.Contains("VM Size Wrong"));
}

// The stack runs from 0x10000 to its top at 0x12000 and is used downwards. At 0x11001 there are
// 4095 of 8192 bytes in use, 49.98 %, which is cut to 49. A pointer below the base or above the
// top gives 0.
TEST(StackUse, PercentOfTheStackBelowItsTop) {
    struct Case {
        uintptr_t sp;
        int percent;
    } cases[] = {{0x12000, 0}, {0x11000, 50}, {0x11001, 49}, {0x10000, 100}, {0x0f000, 0}, {0x13000, 0}};
    for (const Case& c : cases) EXPECT_EQ(dbg_stack_used_percent(0x10000, 0x2000, c.sp), c.percent) << c.sp;
    // A size of zero must give 0 and not lead to a division by it.
    EXPECT_EQ(dbg_stack_used_percent(0x10000, 0, 0x10000), 0);
}

// Runs check_stack on a 128 KiB thread stack, with `fill` bytes of locals below the body.
class StackProbe : public CThread {
public:
    explicit StackProbe(size_t fill) : CThread(0x20000), m_fill(fill) {}

protected:
    int OnThread() override {
        // The value only selects the path: any fill other than 0 runs Deep, whose block is always
        // 72 KiB.
        if (m_fill != 0) return Deep();
        check_stack();
        return 0;
    }

private:
    // A frame of its own: in one body with the shallow path, a compiler may give both paths the
    // block's frame.
    __attribute__((noinline)) static int Deep() {
        // The volatile writes at both ends keep the compiler from dropping the block, so the stack
        // pointer really is that much lower when check_stack runs.
        volatile char block[72 * 1024];
        block[0] = 1;
        block[sizeof block - 1] = 1;
        check_stack();
        // Reading the block after the call keeps it in use across check_stack; 1 + 1 - 2 gives the
        // same result, 0, as the shallow path.
        return block[0] + block[sizeof block - 1] - 2;
    }
    size_t m_fill;
};

TEST(CheckStack, ReportsOnlyWhenHalfTheStackIsUsed) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer reports other bounds for a thread's stack";
#endif
    // One capture serves both threads, so the shallow run has to be checked for silence before the
    // deep one writes its report.
    CLogCapture log;
    {
        StackProbe shallow(0);
        ASSERT_EQ(shallow.Execute("dr:shallow"), 0);
        shallow.Terminate();
    }
    EXPECT_FALSE(log.Contains("Stack used"));
    {
        StackProbe deep(1);
        ASSERT_EQ(deep.Execute("dr:deep"), 0);
        deep.Terminate();
    }
    std::string text = log.Text();
    size_t at = text.find("Stack used ");
    ASSERT_NE(at, std::string::npos);
    // The offset 11 is the length of "Stack used ", so atoi starts at the number.
    int percent = atoi(text.c_str() + at + 11);  // 72 KiB of 128 KiB and the frames above
    // The block alone is 72 / 128 = 56.25 % of the stack, cut to 56; the frames above can only add
    // to it.
    EXPECT_GE(percent, 56);
    EXPECT_LT(percent, 100);
    EXPECT_EQ(text.compare(text.find(' ', at + 11), 3, " %\n"), 0);
    EXPECT_TRUE(log.Contains("STACK DUMP: pid is "));
    EXPECT_TRUE(log.Contains(" : name is dr:deep, SP "));
    EXPECT_TRUE(log.Contains("Info(dr:deep) Obtained "));
}

// The tolerance covers the fraction that time() drops and the moment between the two readings.
TEST(TimeSoFar, SecondsSinceTheEpoch) {
    EXPECT_NEAR(time_so_far(), (double)time(nullptr), 2.0);
}

}  // namespace
