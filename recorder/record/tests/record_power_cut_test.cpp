// Crash safety of the recording files: a short run (a roll-over, an event file) is cut after
// every write it makes, then the card is read as a fresh start finds it.
#include <algorithm>
#include <set>

#include "media_scan.h"
#include "power_cut_sweep.h"
#include "record_engine_fixture.h"

using namespace rectest;

namespace {

class PowerCut : public Engine {
protected:
    void Prepare() {
        const std::string card = m_root.host("/mnt/mmc0");
        std::string cmd = "rm -rf '" + card + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
        m_root.mkdirs("/mnt/mmc0/media");
        m_global.m_system.SetNormalFileSeqNum(1);
        m_global.m_system.SetEcallFileSeqNum(1);
        g_windows = {{T(12, 10, 0), 2, 1, 23}};
        SetMode(4);
        m_closed.clear();
    }
    // The files whose close finished before the cut.
    void NoteClosed() {
        if (sim_fault_power_cut_happened()) return;
        std::set<std::string> open;
        for (int side = 0; side < 3; ++side)
            if (rec_file_state(side)->mdt_path[0]) open.insert(rec_file_state(side)->mdt_path);
        for (const std::string& f : AllData())
            if (!open.count(f)) m_closed.insert(f);
    }
    std::vector<std::string> AllData() {
        std::vector<std::string> all = Files("/mnt/mmc0/media", ".mdt");
        for (const std::string& f : Files("/mnt/mmc0/ecall", ".mdt")) all.push_back(f);
        return all;
    }
    void RunScenario() {
        Run(T(12, 9, 57), T(12, 10, 3), false, [&](long) { NoteClosed(); });
        // The power goes: what the writers still buffer never reaches the card.
        Close_File(REC_SIDE_NORMAL);
        Close_File(REC_SIDE_EVENT);
        Close_File(REC_SIDE_NET);
    }
    // As RunScenario, with twenty failed writes in the middle of a 200 KB picture on the way: the
    // normal file is cut back and closed, and recording goes on in a new one.
    void RunRecoverScenario() {
        Run(T(12, 9, 57), T(12, 9, 59), false, [&](long) { NoteClosed(); });
        const long s = T(12, 9, 59);
        Sensor(ENQUE_GSNR, s, 0);
        Sensor(ENQUE_GSNR, s, 100);
        Drain(s + 1);
        Video(s, 30, 0, true, 200 * 1024);
        sim_fault_fail_writes("/mnt/mmc0/media", EIO, 20);
        Drain(s + 1);
        sim_fault_clear_path_faults();
        NoteClosed();
        Run(T(12, 10, 0), T(12, 10, 3), false, [&](long) { NoteClosed(); });
        Close_File(REC_SIDE_NORMAL);
        Close_File(REC_SIDE_EVENT);
        Close_File(REC_SIDE_NET);
    }
    void Check(uint64_t k) {
        SCOPED_TRACE("cut at write " + std::to_string(k));
        for (const std::string& f : AllData()) {
            if (m_closed.count(f)) {
                ClosedPair(f);
                continue;
            }
            mdtr::File d = mdtr::read_data(m_root.host(f), true);
            // The headers are synced as soon as a file is made; a header sector still all zero
            // never reached the card (a torn cut keeps the new size over old, empty sectors).
            const bool header_lost =
                d.bytes.size() >= mdtr::FILE_HEADER &&
                std::all_of(d.bytes.begin(), d.bytes.begin() + mdtr::FILE_HEADER, [](uint8_t b) { return b == 0; });
            if (d.bytes.size() < mdtr::FIRST_RECORD || header_lost) {
                // The cut came while the file was being made, before its headers reached the
                // card: an empty recording the scan passes over.
                ++m_cut_at_creation;
                continue;
            }
            EXPECT_EQ("", d.error) << f;
            EXPECT_EQ("", mdtr::check_invariants(d)) << f;
            mdtr::File x = mdtr::read_index(m_root.host(Mdx(f)));
            if (x.exists && !x.error.empty() && x.bytes.size() >= mdtr::FILE_HEADER) {
                ADD_FAILURE() << Mdx(f) << ": " << x.error;
            } else if (x.exists && x.error.empty()) {
                EXPECT_EQ("", mdtr::check_pair(d, x, true)) << f;
            }
        }
        // A fresh start: the scan finds the next sequence numbers, and recording goes on with
        // files that do not collide with what the cut left.
        int count = 0;
        const uint64_t next = GetLastMediaFile_2SD(nullptr, 0, MEDIA_KIND_NORMAL, &count);
        EXPECT_GE(next, 1u);
        const std::vector<std::string> left = AllData();
        m_global.m_system.SetNormalFileSeqNum(next);
        MediaScan_Ecall();
        g_windows.clear();
        SetMode(4);
        Run(T(12, 20, 0), T(12, 20, 2));
        rec_close_all_files();
        int fresh = 0;
        for (const std::string& f : AllData()) {
            if (std::find(left.begin(), left.end(), f) != left.end()) continue;
            ClosedPair(f);
            ++fresh;
        }
        EXPECT_EQ(1, fresh);
        ++m_checks;
    }

    std::set<std::string> m_closed;
    int m_checks = 0;
    int m_cut_at_creation = 0;
};

TEST_F(PowerCut, EveryCutLeavesClosedFilesWholeAndTheOpenOnesReadable) {
    const uint64_t points = sweep_power_cuts([&] { Prepare(); }, [&] { RunScenario(); },
                                             [&](uint64_t k) { Check(k); }, 2);
    EXPECT_GT(points, 10u);
    EXPECT_EQ((int)points * 2, m_checks);
    RecordProperty("cut_points", (int)points);
    printf("power cut points tried: %llu (2 seeds each); files cut while being made: %d\n",
           (unsigned long long)points, m_cut_at_creation);
}

}  // namespace

TEST_F(PowerCut, CutsAroundAWriteThatFailsAndRecovers) {
    // Without a cut: the failure closes the first normal file, the next one follows.
    Prepare();
    RunRecoverScenario();
    EXPECT_EQ(1, m_global.m_system.GetSDWriteFail(0));
    const auto normal = Files("/mnt/mmc0/media/normal", ".mdt");
    ASSERT_EQ(2u, normal.size());
    ClosedPair(normal[0]);
    EXPECT_EQ("", mdtr::check_invariants(mdtr::read_data(m_root.host(normal[1]), true)));
    const uint64_t points =
        sweep_power_cuts([&] { Prepare(); }, [&] { RunRecoverScenario(); }, [&](uint64_t k) { Check(k); }, 2);
    EXPECT_GT(points, 10u);
    EXPECT_EQ((int)points * 2, m_checks);
    printf("power cut points tried: %llu (2 seeds each); files cut while being made: %d\n",
           (unsigned long long)points, m_cut_at_creation);
}
