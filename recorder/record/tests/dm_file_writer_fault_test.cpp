// The buffered recording-file writer against a card whose writes fail, stop
// short or stall on demand (the board layer's fault hooks): retries, short
// writes, the byte count, the failure after twenty attempts and the slow-call
// log lines.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "card_write_fail.h"
#include "dm_file_writer.h"
#include "dr_log.h"
#include "sim_fault.h"
#include "temp_root.h"
#include "test_text.h"

namespace {

class DmFileWriterFault : public ::testing::Test {
protected:
    void SetUp() override {
        sim_fault_reset();
        sd_write_fail_reset();
        m_root.write("/dev/mmcblk0", "");  // the card is in its slot
        m_root.mkdirs("/mnt/mmc0/media");
        CDmFileWriter::SetRetryPauseMs(1);
        ASSERT_EQ(0, m_w.Create(m_path));
    }
    void TearDown() override {
        sim_fault_reset();
        m_w.Close();
        sd_write_fail_reset();
        CDmFileWriter::SetRetryPauseMs(100);
    }
    TempRoot m_root;
    const char* m_path = "/mnt/mmc0/media/f.mdt";
    CDmFileWriter m_w;
};

TEST_F(DmFileWriterFault, AWriteThatSucceedsOnItsThirdAttempt) {
    const std::string head(61440, 'h');  // stays in the 64 KiB buffer
    const std::string piece(10240, 'p');
    ASSERT_EQ((int)head.size(), m_w.Write(head.data(), (int)head.size()));
    sim_fault_fail_writes("/mnt/mmc0/media/", EIO, 2);
    CLogCapture log;
    EXPECT_EQ((int)piece.size(), m_w.Write(piece.data(), (int)piece.size()));
    const std::string text = log.Text();
    // The first attempt filled the buffer (4096 bytes) before the card refused
    // it.
    EXPECT_EQ(1, count_of(text, "@@@ fail to write cnt:1 fd:" + std::to_string(m_w.GetFd()) +
                                    " size(4096 / 10240)"))
        << text;
    EXPECT_EQ(
        1, count_of(text, "@@@ fail to write cnt:2 fd:" + std::to_string(m_w.GetFd()) + " size(0 / 10240)"))
        << text;
    EXPECT_EQ(1, count_of(text, "@@@ succeed to write av after retry 3")) << text;
    EXPECT_EQ(61440 + 10240, m_w.GetWriteSize()) << "the partial part and the rest, each once";
    EXPECT_EQ(0, m_w.Close());
    EXPECT_EQ(head + piece, m_root.read(m_path)) << "nothing lost, nothing doubled";
}

TEST_F(DmFileWriterFault, TwentyFailedAttemptsGiveUpAndKeepWhatWasTaken) {
    const std::string head(61440, 'h');
    const std::string piece(10240, 'p');
    ASSERT_EQ((int)head.size(), m_w.Write(head.data(), (int)head.size()));
    int calls = 0;
    ICallBackFileWriter cb = {nullptr, nullptr};
    static int* s_calls = nullptr;
    s_calls = &calls;
    cb.OnWrite = [](void*) { ++*s_calls; };
    m_w.SetCallBack(&cb);
    sim_fault_fail_writes("/mnt/mmc0/media/", EIO, -1);
    CLogCapture log;
    EXPECT_EQ(-1, m_w.Write(piece.data(), (int)piece.size()));
    EXPECT_EQ(EIO, errno) << "the card's own error, kept through the retries and their log lines";
    EXPECT_EQ(0, calls) << "no callback for a failed write";
    EXPECT_EQ(20, count_of(log.Text(), "@@@ fail to write cnt:")) << log.Text();
    EXPECT_EQ(1, count_of(log.Text(), "@@@ fail to write cnt:20 ")) << log.Text();
    EXPECT_EQ(61440 + 4096, m_w.GetWriteSize());
    sim_fault_clear_path_faults();
    EXPECT_EQ(0, m_w.Close());
    EXPECT_EQ(head + piece.substr(0, 4096), m_root.read(m_path));
}

// A card pulled while written: its writes fail first and its device goes a moment later. Once
// the card is gone (its device away, or seen leaving) the writer stops retrying at once, for the
// write and for the close's flush: twenty tries would hold the record pass for seconds.
TEST_F(DmFileWriterFault, ACardThatLeftItsSlotIsNotRetried) {
    for (const bool seen_leaving : {false, true}) {
        SCOPED_TRACE(seen_leaving ? "seen leaving" : "device gone");
        sim_fault_reset();
        sd_write_fail_reset();
        m_root.write("/dev/mmcblk0", "");
        CDmFileWriter w;
        ASSERT_EQ(0, w.Create("/mnt/mmc0/media/g.mdt"));
        const std::string head(61440, 'h');
        const std::string piece(10240, 'p');
        ASSERT_EQ((int)head.size(), w.Write(head.data(), (int)head.size()));
        sim_fault_fail_writes("/mnt/mmc0/media/", EIO, -1);
        if (seen_leaving)
            sd_card_left(0);
        else
            unlink(m_root.host("/dev/mmcblk0").c_str());
        CLogCapture log;
        EXPECT_EQ(-1, w.Write(piece.data(), (int)piece.size()));
        EXPECT_EQ(EIO, errno);
        EXPECT_EQ(1, count_of(log.Text(), "@@@ fail to write cnt:")) << log.Text();
        EXPECT_EQ(-1, w.Close());
        EXPECT_EQ(1, count_of(log.Text(), "close lost ")) << log.Text();
    }
}

// A full card takes nothing until room is made: the write fails at once, not after twenty
// tries, and the card's errno reaches the caller of the write and of the close.
TEST_F(DmFileWriterFault, AFullCardFailsAtOnceWithItsErrno) {
    const std::string head(61440, 'h');
    const std::string piece(10240, 'p');
    ASSERT_EQ((int)head.size(), m_w.Write(head.data(), (int)head.size()));
    sim_fault_fail_writes("/mnt/mmc0/media/", ENOSPC, -1);
    CLogCapture log;
    EXPECT_EQ(-1, m_w.Write(piece.data(), (int)piece.size()));
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_EQ(1, count_of(log.Text(), "@@@ fail to write cnt:")) << log.Text();
    errno = 0;
    EXPECT_EQ(-1, m_w.Close()) << "what the buffer holds cannot be written";
    EXPECT_EQ(ENOSPC, errno);
}

TEST_F(DmFileWriterFault, AShortWriteThenACutCardFailsTheWriteAndTheClose) {
    const std::string big(102400, 'b');
    sim_fault_arm_power_cut_bytes(1000, 7);
    CLogCapture log;
    EXPECT_EQ(-1, m_w.Write(big.data(), (int)big.size()));
    EXPECT_EQ(1, count_of(log.Text(), "size(1000 / 102400)")) << "the short first attempt" << log.Text();
    EXPECT_EQ(1000, m_w.GetWriteSize());
    EXPECT_EQ(10, m_w.Write(big.data(), 10)) << "buffered: the card is not touched yet";
    EXPECT_EQ(-1, m_w.Close()) << "data that never reached the card is not reported as written";
    EXPECT_TRUE(sim_fault_power_cut_happened());
}

TEST_F(DmFileWriterFault, SlowWritesAndClosesAreLoggedWithTheirCall) {
    sim_fault_stall_writes("/mnt/mmc0/media/", 250);
    const std::string big(102400, 'b');
    CLogCapture log;
    EXPECT_EQ((int)big.size(), m_w.Write(big.data(), (int)big.size()));
    const std::string text = log.Text();
    const std::string call = "] Write(), fwrite(pData+writtenSum, 1, bufSize, mFp)(";
    const size_t at = text.find(call);
    ASSERT_NE(std::string::npos, at) << text;
    EXPECT_NE(std::string::npos, text.rfind("Info(", at)) << text;
    const std::string tail = text.substr(at + call.size());
    EXPECT_GE(std::stol(tail), 250) << text;
    EXPECT_EQ(0u, tail.find(std::to_string(std::stol(tail)) + ">=200)")) << text;
    log.Clear();
    EXPECT_EQ(10, m_w.Write(big.data(), 10)) << "a buffered write does not wait for the card";
    EXPECT_EQ("", log.Text());
    EXPECT_EQ(0, m_w.Close());
    EXPECT_TRUE(log.Contains("Close(), fclose(mFp)(")) << log.Text();
    EXPECT_TRUE(log.Contains(">=100)")) << log.Text();
}

}  // namespace
