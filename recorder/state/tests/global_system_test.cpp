/*
 * Drives the system and status objects returned by GetGlobalSystem and GetGlobalStatus through
 * their setters, then checks what the matching getters give back at limits, on invalid slots and
 * on null input. Each test makes a GlobalStateFixture before it fetches those objects, and several
 * expected totals rely on counts and masks starting at zero. Where rules repeat, tables of member
 * pointers or lambdas run one sequence of calls over several accessors. The shutdown tests add a
 * TempRoot, so the mode travels through a file as well as through memory. Log captures open just
 * before the call whose message is checked.
 */
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dr_log.h"
#include "global_data.h"
#include "global_state_fixture.h"
#include "gtest/gtest.h"
#include "temp_root.h"

namespace {

// The ULL factors keep products such as 140 * MiB in 64 bits, matching the size arguments they are
// compared with.
constexpr unsigned long long MiB = 1024ULL * 1024ULL;

// Member pointers let one loop drive four setter and getter pairs. A row passes `in` to the setter
// and expects `stored` back, which differs from `in` where the number is out of range.
struct SeqCase {
    const char* name;
    void (CGlobalSystem::*set)(unsigned long long);
    unsigned long long (CGlobalSystem::*get)();
    unsigned long long in;
    unsigned long long stored;
};

// An out-of-range number is stored as 1, not clamped to the nearest limit and not ignored. Normal
// numbers run from 1 to 2000000000, driving numbers up to 9999999999, which needs more than 32
// bits.
TEST(GlobalSystem, SequenceNumberBounds) {
    GlobalStateFixture fx;
    CGlobalSystem* s = GetGlobalSystem();
    using S = CGlobalSystem;
    const SeqCase cases[] = {
        {"normal max", &S::SetNormalFileSeqNum, &S::GetNormalFileSeqNum, 2000000000ULL, 2000000000ULL},
        {"normal over", &S::SetNormalFileSeqNum, &S::GetNormalFileSeqNum, 2000000001ULL, 1},
        {"normal zero", &S::SetNormalFileSeqNum, &S::GetNormalFileSeqNum, 0, 1},
        {"normal one", &S::SetNormalFileSeqNum, &S::GetNormalFileSeqNum, 1, 1},
        {"event over", &S::SetEventFileSeqNum, &S::GetEventFileSeqNum, 2000000001ULL, 1},
        {"event mid", &S::SetEventFileSeqNum, &S::GetEventFileSeqNum, 77, 77},
        {"ecall zero", &S::SetEcallFileSeqNum, &S::GetEcallFileSeqNum, 0, 1},
        {"ecall max", &S::SetEcallFileSeqNum, &S::GetEcallFileSeqNum, 2000000000ULL, 2000000000ULL},
        {"drv last", &S::SetDrvFileSeqNum, &S::GetDrvFileSeqNum, 9999999999ULL, 9999999999ULL},
        {"drv limit", &S::SetDrvFileSeqNum, &S::GetDrvFileSeqNum, 10000000000ULL, 1},
        {"drv zero", &S::SetDrvFileSeqNum, &S::GetDrvFileSeqNum, 0, 1},
        {"drv above 32 bits", &S::SetDrvFileSeqNum, &S::GetDrvFileSeqNum, 5000000000ULL, 5000000000ULL},
    };
    // Without the 12345 in between, a setter that ignored bad input could still pass: "normal
    // zero" follows "normal over", which has already left 1 behind.
    for (const SeqCase& c : cases) {
        (s->*c.set)(12345);  // a value that every case overwrites
        (s->*c.set)(c.in);
        EXPECT_EQ((s->*c.get)(), c.stored) << c.name;
    }
}

// A sum of 10000000000 or more restarts at 1 and the excess is dropped: 9999999990 + 100 gives 1,
// not 90. The last row would come out as 1 in 32-bit arithmetic, since 4294967295 + 2 overflows
// there.
TEST(GlobalSystem, DrivingSequenceAddWrapsToOne) {
    GlobalStateFixture fx;
    CGlobalSystem* s = GetGlobalSystem();
    struct {
        unsigned long long start;
        int add;
        unsigned long long result;
    } cases[] = {
        {9999999999ULL, 1, 1},  // reaches the limit: wraps
        {9999999998ULL, 1, 9999999999ULL},
        {9999999990ULL, 100, 1},            // passes the limit: wraps
        {5, 0, 5},                          // nothing to add
        {5, -3, 5},                         // negative: nothing
        {4294967295ULL, 2, 4294967297ULL},  // 64-bit arithmetic
    };
    for (const auto& c : cases) {
        // The start value passes through the setter's own range check, so a row must start between
        // 1 and 9999999999 or it would begin from 1 instead.
        s->SetDrvFileSeqNum(c.start);
        s->AddDrvFileSeqNum(c.add);
        EXPECT_EQ(s->GetDrvFileSeqNum(), c.result) << c.start << " + " << c.add;
    }
}

// Subtracting more than is there leaves 0, not a negative count: 3 - 5 reads back as 0. The
// expected 6 is 10 - 4, which holds only if the fixture starts the count at 0.
TEST(GlobalSystem, FileCountersStopAtZero) {
    GlobalStateFixture fx;
    CGlobalSystem* s = GetGlobalSystem();
    s->AddEventFileCount_P1(3);
    s->SubEventFileCount_P1(5);
    EXPECT_EQ(s->GetEventFileCount_P1(), 0);
    s->AddNormalFileCount(10);
    s->SubNormalFileCount(4);
    EXPECT_EQ(s->GetNormalFileCount(), 6);
    s->AddNormalFileCount_P2(1);
    s->SubNormalFileCount_P2(2147483647);
    EXPECT_EQ(s->GetNormalFileCount_P2(), 0);
}

// Every bit-mask accessor takes the number modulo 256; only 0-31 name a bit.
struct MaskOps {
    const char* name;
    std::function<void(unsigned, int)> set;
    std::function<unsigned(unsigned)> get;  // bit as 0/1
    // Gives the full 32-bit mask, either from a getter that returns it or rebuilt bit by bit
    // through `get`.
    std::function<unsigned()> whole;
};

TEST(GlobalState, BitMasksTakeNumbersModulo256) {
    GlobalStateFixture fx;
    CGlobalSystem* s = GetGlobalSystem();
    CGlobalStatus* st = GetGlobalStatus();
    // The whole mask of the accessors that only read single bits.
    auto gather = [](std::function<unsigned(unsigned)> get) {
        // `get` is captured by value because it is a parameter of the outer lambda and is gone by
        // the time the returned one runs.
        return [get] {
            unsigned m = 0;
            // Relies on `get` returning exactly 0 or 1; a getter that returned the masked value,
            // such as 32 for bit 5, would land on bit 10. The unsigned type keeps the shift by 31
            // well defined.
            for (unsigned i = 0; i < 32; i++) m |= get(i) << i;
            return m;
        };
    };
    // These readers serve twice, as the single-bit `get` of a row and as the source for gather.
    // They hold `s` by reference, so they must not outlive this test.
    auto key_n = [&](unsigned n) { return unsigned(s->GetKeyFrameBit_n(n)); };
    auto key_e = [&](unsigned n) { return unsigned(s->GetKeyFrameBit_e(n)); };
    auto key_net = [&](unsigned n) { return unsigned(s->GetKeyFrameBit_net(n)); };
    auto close_n = [&](unsigned n) { return unsigned(s->GetCloseBit_n(int(n), 0)); };
    const MaskOps masks[] = {
        {"key frame n", [&](unsigned n, int on) { s->SetKeyFrameBit_n(n, on); }, key_n, gather(key_n)},
        {"key frame e", [&](unsigned n, int on) { s->SetKeyFrameBit_e(n, on); }, key_e, gather(key_e)},
        {"key frame net", [&](unsigned n, int on) { s->SetKeyFrameBit_net(n, on); }, key_net,
         gather(key_net)},
        {"close n", [&](unsigned n, int on) { s->SetCloseBit_n(int(n), on); }, close_n, gather(close_n)},
        {"card access",
         [&](unsigned n, int on) { on ? s->RegSDAccessThread(int(n)) : s->UnRegSDAccessThread(int(n)); },
         [&](unsigned n) { return (s->GetSDAccessThread() >> (n % 256)) & 1u; },
         [&] { return s->GetSDAccessThread(); }},
        {"alive", [&](unsigned n, int on) { st->SetThreadB(n, on); },
         [&](unsigned n) { return st->GetThreadB(n); }, [&] { return st->GetThreadB(THREAD_MASK_ALL); }},
        {"shutdown ready", [&](unsigned n, int on) { st->SetShutdownThreadB(n, on); },
         [&](unsigned n) { return st->GetShutdownThreadB(n); },
         [&] { return st->GetShutdownThreadB(THREAD_MASK_ALL); }},
        {"led alert", [&](unsigned n, int on) { st->SetLedAlert(int(n), on); },
         [&](unsigned n) { return unsigned(st->GetLedAlert(int(n))); },
         [&] { return unsigned(st->GetLedStatus() & 0xFFFFFFFFu); }},
    };
    // Rows clear their bits again at the end. The 0x88 check after the loop depends on that,
    // because it expects only bits 3 and 7 in the alive mask.
    for (const MaskOps& m : masks) {
        SCOPED_TRACE(m.name);
        m.set(0, 1);
        m.set(31, 1);
        m.set(256 + 5, 1);  // 261 is bit 5
        // Bits 31, 5 and 0 are 0x80000000 + 0x20 + 0x1.
        EXPECT_EQ(m.whole(), 0x80000021u);
        // Reducing the number modulo 32 instead would turn 40 into bit 8 and make the next
        // whole-mask check read 0x80000121.
        m.set(40, 1);   // beyond 31: nothing
        m.set(287, 1);  // 287 % 256 = 31, already set
        m.set(100, 0);  // clearing a non-bit changes nothing either
        EXPECT_EQ(m.whole(), 0x80000021u);
        EXPECT_EQ(m.get(5), 1u);
        EXPECT_EQ(m.get(4), 0u);
        m.set(5, 0);
        EXPECT_EQ(m.whole(), 0x80000001u);
        m.set(0, 0);
        m.set(31, 0);
        EXPECT_EQ(m.whole(), 0u);
    }
    // Bits beyond 31 read 0; 255 reads the whole mask only on the thread masks.
    st->SetThreadB(3, 1);
    st->SetThreadB(7, 1);
    EXPECT_EQ(st->GetThreadB(40), 0u);
    // Bits 3 and 7 are 0x08 + 0x80.
    EXPECT_EQ(st->GetThreadB(255), 0x88u);
    st->SetShutdownStatus(0x12345678u);
    EXPECT_EQ(st->GetShutdownThreadB(255), 0x12345678u);
    // The whole-mask number is taken modulo 256 like every other thread number.
    for (unsigned all : {255u + 256u, 255u + 3 * 256u, 0xFFFFFFFFu}) {
        // 511, 1023 and 0xFFFFFFFF all leave 255 modulo 256, so a thread number of -1 converted to
        // unsigned also reads the whole mask.
        EXPECT_EQ(st->GetThreadB(all), 0x88u) << all;
        EXPECT_EQ(st->GetShutdownThreadB(all), 0x12345678u) << all;
    }
    // Bit 7 makes the mask non-zero, so a 0 for number 255 shows that the key frame getter has no
    // whole-mask number.
    s->SetKeyFrameBit_n(7, 1);
    EXPECT_EQ(s->GetKeyFrameBit_n(255), 0);
    EXPECT_EQ(s->GetKeyFrameBit_n(40), 0);
}

TEST(GlobalSystem, CloseBitsChannelMinusOne) {
    GlobalStateFixture fx;
    CGlobalSystem* s = GetGlobalSystem();
    s->SetCloseBit_n(3, 1);
    s->SetCloseBit_n(30, 1);
    // Bit 3 alone gives 8. Bit 30 is set too but lies outside the range reported for -1, so it has
    // to be asked for by its own number.
    EXPECT_EQ(s->GetCloseBit_n(-1, 0), 8);  // channels 0-23 only
    EXPECT_EQ(s->GetCloseBit_n(30, 0), 1);

    // `kind` labels failures and is also the word expected inside the logged error text.
    struct {
        const char* kind;
        void (CGlobalSystem::*set)(int, int);
        int (CGlobalSystem::*get)(int, int);
    } kinds[] = {{"normal", &CGlobalSystem::SetCloseBit_n, &CGlobalSystem::GetCloseBit_n},
                 {"event", &CGlobalSystem::SetCloseBit_e, &CGlobalSystem::GetCloseBit_e},
                 {"net", &CGlobalSystem::SetCloseBit_net, &CGlobalSystem::GetCloseBit_net}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.kind);
        (s->*k.set)(1, 1);
        (s->*k.set)(2, 1);
        // The capture must hold the refusal message and nothing else, as the text is compared for
        // equality.
        CLogCapture log;
        (s->*k.set)(-1, 1);  // "all channels on" is refused
        EXPECT_EQ(log.Text(), std::string("error ") + k.kind + " Set close bit\n");
        // Only bits 1 and 2 are compared, because the normal mask enters the loop with bits 3 and
        // 30 still set from above and reads 0xE here.
        EXPECT_EQ((s->*k.get)(-1, 0) & 0x6, 0x6);
        (s->*k.set)(-1, 0);  // clears the whole mask
        EXPECT_EQ((s->*k.get)(-1, 0), 0);
        // Reading -1 stops at channel 23, so bit 30 is read separately to show that the clear
        // reached the upper bits. The normal mask is the one that had it set.
        EXPECT_EQ((s->*k.get)(30, 0), 0);
    }
}

TEST(GlobalSystem, DrivingSpaceFollowsConfiguredLimit) {
    GlobalStateFixture fx;
    CGlobalSystem* s = GetGlobalSystem();
    // Has to be set before the first size goes in, because the free figure is worked out when a
    // size is stored and not when it is read.
    SYS.usr_cfg.sd_driving_maxsize = 120;  // limit 131 MiB
    unsigned long long size = 0, free_size = 0;
    int count = 0;

    s->SetDRVFileInfo_SD(131 * MiB, 7);
    s->GetDRVFreeSize_SD(&free_size);
    EXPECT_EQ(free_size, 0u);
    // An unsigned 131 - 140 would wrap to a huge free size; the figure is held at 0 instead.
    s->SetDRVFileInfo_SD(140 * MiB, -1);  // above the limit: 0, count kept
    s->GetDRVFreeSize_SD(&free_size);
    EXPECT_EQ(free_size, 0u);
    EXPECT_EQ(s->GetDRVFileInfo_SD(&size, &count), 1);
    // The stored size is not cut to the limit, only the free figure is.
    EXPECT_EQ(size, 140 * MiB);
    EXPECT_EQ(count, 7);

    s->SetDRVFileInfo_SD(100 * MiB, 3);
    s->GetDRVFreeSize_SD(&free_size);
    EXPECT_EQ(free_size, 31 * MiB);
    // Adding to the size also updates the free figure: 131 - 100 leaves 31 MiB, less the 1024
    // bytes added here.
    s->AddDRVFileSize_SD(1024);
    s->AddDRVFileCount_SD();
    s->GetDRVFreeSize_SD(&free_size);
    EXPECT_EQ(free_size, 31 * MiB - 1024);
    s->GetDRVFileInfo_SD(&size, &count);
    EXPECT_EQ(count, 4);
    s->SetDRVFreeSize_SD(5);  // overwrites directly
    s->GetDRVFreeSize_SD(&free_size);
    EXPECT_EQ(free_size, 5u);

    // The hard-disk set keeps its own figures by the same rule.
    s->AddDRVFileSize(static_cast<unsigned>(11 * MiB));
    s->AddDRVFileCount();
    s->GetDRVFileInfo_HDD(&size, &count);
    EXPECT_EQ(size, 11 * MiB);
    EXPECT_EQ(count, 1);
    s->GetDRVFreeSize(&free_size);
    // The same 131 MiB limit applies here, less the 11 MiB just added. The card's size and count
    // set above do not enter into it.
    EXPECT_EQ(free_size, 120 * MiB);
}

TEST(GlobalSystem, IndexedAccessorsRejectInvalidSlots) {
    GlobalStateFixture fx;
    CGlobalSystem* s = GetGlobalSystem();
    s->SetSD_P1_idx(1);
    s->SetSD_P2_idx(0);
    EXPECT_EQ(s->GetSD_Priority_idx(1), 1);
    EXPECT_EQ(s->GetSD_Priority_idx(2), 0);
    // Priority slots are numbered 1 and 2, and other numbers return -1. The write-fail slots below
    // are numbered 0 and 1.
    EXPECT_EQ(s->GetSD_Priority_idx(0), -1);
    EXPECT_EQ(s->GetSD_Priority_idx(3), -1);
    // The first argument is the amount and the second the slot, so this adds 2 to slot 1.
    s->AddSDWriteFail(2, 1);
    s->AddSDWriteFail(5, 2);  // no such slot: nothing changes
    s->AddSDWriteFail(5, -1);
    EXPECT_EQ(s->GetSDWriteFail(0), 0);
    EXPECT_EQ(s->GetSDWriteFail(1), 2);
    EXPECT_EQ(s->GetSDWriteFail(2), -1);
    s->SetSDError(0x1);
    s->SetSDError(0x40);
    // Error flags accumulate, 0x1 and 0x40 giving 0x41, until ClearSDError drops them together.
    EXPECT_EQ(s->GetSDError(), 0x41u);
    s->ClearSDError();
    EXPECT_EQ(s->GetSDError(), 0u);
}

TEST(GlobalSystem, TextsAreBoundedToTheirFields) {
    GlobalStateFixture fx;
    CGlobalSystem* s = GetGlobalSystem();
    std::string longText(200, 'x');
    s->SetLoadConfigPath(longText.c_str());
    // Eight spare bytes filled with 0x55 make a write past the field visible without running off
    // the array.
    char path[ID_TEXT_LEN + 8];
    memset(path, 0x55, sizeof path);
    s->GetLoadConfigPath(path);
    // This field gives up its last byte to the terminator, so one character less than its length
    // survives.
    EXPECT_EQ(strlen(path), size_t(ID_TEXT_LEN - 1));
    EXPECT_EQ(static_cast<unsigned char>(path[ID_TEXT_LEN]), 0x55);  // nothing beyond the field

    s->SetMicomVersion("1.2.3(4)");
    char micom[MICOM_VERSION_LEN];
    s->GetMicomVersion(micom);
    EXPECT_STREQ(micom, "1.2.3(4)");

    // The recorder ID keeps all 60 characters of its two parts, and no more.
    for (const std::string& id : {std::string("DR-0001"), std::string(30, 'A') + std::string(30, 'B'),
                                  std::string(30, 'A') + std::string(31, 'B')}) {
        unsigned char drid[ID_TEXT_LEN + 8];
        memset(drid, 0, sizeof drid);
        // The marker sits one byte further than for the path, since the ID may fill ID_TEXT_LEN
        // characters and the byte after them has to be zero for the string comparison below.
        drid[ID_TEXT_LEN + 1] = 0x55;
        s->SetDRID(reinterpret_cast<const unsigned char*>(id.c_str()));
        s->SetDRID(nullptr);  // changes nothing
        s->GetDRID(drid);
        EXPECT_EQ(reinterpret_cast<char*>(drid), id.substr(0, ID_TEXT_LEN));
        EXPECT_EQ(drid[ID_TEXT_LEN + 1], 0x55);  // nothing beyond the field
    }

    // The driver ID is cleared before the new one goes in; identity fields are copied whole.
    unsigned char id[ID_TEXT_LEN];
    // No terminator is placed in the ID, so the copy is compared with memcmp over its full length
    // and not as a string.
    memset(id, 0x41, sizeof id);
    s->SetDriverID(id);
    unsigned char out[ID_TEXT_LEN];
    s->GetDriverID(out);
    EXPECT_EQ(memcmp(out, id, sizeof id), 0);
    // Null empties the driver ID, whereas SetDRID above ignores null and keeps the old value.
    s->SetDriverID(nullptr);
    s->GetDriverID(out);
    EXPECT_EQ(out[0], 0);
}

TEST(GlobalSystem, DrivingWriteSizeKeepsWholeValue) {
    GlobalStateFixture fx;
    // 280 does not fit in 8 bits; a byte-sized field would return 24.
    GetGlobalSystem()->SetDrivingInfo(1, 1, 280);
    EXPECT_EQ(GetGlobalSystem()->GetDrivingWriteSize(), 280);
    EXPECT_EQ(GetGlobalSystem()->GetDrivingWriteSD(), 1);
    EXPECT_EQ(GetGlobalSystem()->GetDrivingWriteCycle(), 1);
    EXPECT_EQ(GetGlobalSystem()->GetValidHDD(), 1);
}

// ---- shutdown mode through the board's "/proc/shutdown_mode" ----

TEST(ShutdownMode, RisesOnlyAndWritesTheBoardEntry) {
    TempRoot root;
    GlobalStateFixture fx;
    CGlobalSystem* s = GetGlobalSystem();
    // The steps build on each other, as the mode carries over from row to row. Ranks are reboot 0,
    // gsensor 1, poweroff 2 and hightemp 3. Mode 7 is refused although it exceeds 3, so rank alone
    // does not admit a mode.
    struct {
        en_ShutdownType mode;
        const char* log;
        const char* file;
    } steps[] = {
        {SHUTDOWN_GSENSOR, "shutdown_mode Set gsensor\n", "gsensor\n"},
        {SHUTDOWN_GSENSOR, "New ShutdownType(1) already setted. skip\n", "gsensor\n"},
        {SHUTDOWN_HIGHTEMP, "shutdown_mode Set hightemp\n", "hightemp\n"},
        {SHUTDOWN_POWEROFF, "New ShutdownType(2) priority low than OldType(3). reject\n", "hightemp\n"},
        {SHUTDOWN_REBOOT, "New ShutdownType(0) priority low than OldType(3). reject\n", "hightemp\n"},
        {static_cast<en_ShutdownType>(7), "unknown mode(7) received\n", "hightemp\n"},
    };
    for (const auto& st : steps) {
        CLogCapture log;
        s->ShutDown_SetMode(st.mode);
        EXPECT_TRUE(log.Contains(st.log)) << log.Text();
        // Checked after refused steps too, to show that they leave the file as it was.
        EXPECT_EQ(root.read("/proc/shutdown_mode"), st.file);
    }
}

// Rank 2 may replace rank 1, and the mode then reads back from the word just written.
TEST(ShutdownMode, PoweroffAfterGsensor) {
    TempRoot root;
    GlobalStateFixture fx;
    GetGlobalSystem()->ShutDown_SetMode(SHUTDOWN_GSENSOR);
    GetGlobalSystem()->ShutDown_SetMode(SHUTDOWN_POWEROFF);
    EXPECT_EQ(root.read("/proc/shutdown_mode"), "poweroff\n");
    EXPECT_EQ(GetGlobalSystem()->ShutDown_GetMode(), SHUTDOWN_POWEROFF);
}

TEST(ShutdownMode, ReadRanksTheBoardWord) {
    // The word in the file decides the result regardless of letter case, even when it ranks lower:
    // "Reboot" wins over a stored hightemp. The rule that modes only rise binds ShutDown_SetMode,
    // not this read. An unknown word, an empty file or no file falls back to the stored mode.
    struct {
        const char* content;  // nullptr: no file
        // Differs from `expected` in the rows with a recognised word, so the result there can only
        // come from the file.
        int stored_before;
        int expected;
        const char* log;
    } cases[] = {
        {"Reboot\n", SHUTDOWN_HIGHTEMP, SHUTDOWN_REBOOT, "current SHUTDOWN ACTION : 0(Reboot)\n"},
        {"POWEROFF\n", SHUTDOWN_REBOOT, SHUTDOWN_POWEROFF, "current SHUTDOWN ACTION : 2("},
        {"gsensor", SHUTDOWN_REBOOT, SHUTDOWN_GSENSOR, "current SHUTDOWN ACTION : 1("},
        {"hightemp\n", SHUTDOWN_REBOOT, SHUTDOWN_HIGHTEMP, "current SHUTDOWN ACTION : 3("},
        {"highte\n", SHUTDOWN_GSENSOR, SHUTDOWN_HIGHTEMP,
         "current SHUTDOWN ACTION : 3("},  // first 6 characters
        {"power\n", SHUTDOWN_GSENSOR, SHUTDOWN_GSENSOR, "Unknown shutdown type power\n"},
        {"", SHUTDOWN_POWEROFF, SHUTDOWN_POWEROFF, "Unknown shutdown type \n"},
        {nullptr, SHUTDOWN_GSENSOR, SHUTDOWN_GSENSOR, "FILE OPEN ERROR(/proc/shutdown_mode)\n"},
    };
    for (const auto& c : cases) {
        // A fresh state for each row is needed because modes only rise: after the hightemp of the
        // first row, a later gsensor would be refused.
        TempRoot root;
        GlobalStateFixture fx;
        CGlobalSystem* s = GetGlobalSystem();
        if (c.stored_before != SHUTDOWN_REBOOT)
            s->ShutDown_SetMode(static_cast<en_ShutdownType>(c.stored_before));
        // Must follow ShutDown_SetMode, which writes the same file and would otherwise replace the
        // row's content.
        if (c.content)
            root.write("/proc/shutdown_mode", c.content);
        else
            unlink(root.host("/proc/shutdown_mode").c_str());
        CLogCapture log;
        EXPECT_EQ(s->ShutDown_GetMode(), c.expected) << (c.content ? c.content : "(none)");
        EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
}

}  // namespace
