// The buffered recording-file writer: bytes reach the file whole and in order through the
// buffer, the byte count, the callback slots, and the calls on no writer or a closed one.
#include "dm_file_writer.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "dr_log.h"
#include "temp_root.h"

namespace {

class DmFileWriter : public ::testing::Test {
protected:
    void SetUp() override {
        m_root.mkdirs("/mnt/mmc0/media");
        CDmFileWriter::SetRetryPauseMs(1);
        // A card's run of failed creations is the process's: a file made on card 0 ends one an
        // earlier test left open (while it lasts, a creation says nothing before its open).
        IDmFileWriter_Destroy(CreateDmFileWriter(m_path));
    }
    void TearDown() override { CDmFileWriter::SetRetryPauseMs(100); }
    TempRoot m_root;
    const char* m_path = "/mnt/mmc0/media/a.mdt";
};

TEST_F(DmFileWriter, SmallAndLargeWritesReachTheFileInOrder) {
    CLogCapture log;
    void* w = CreateDmFileWriter(m_path);
    ASSERT_TRUE(w);
    EXPECT_TRUE(log.Contains("Create()..." + std::string(m_path))) << log.Text();
    std::string want;
    // Records of 117 bytes and payloads of every size around the 64 KiB buffer.
    const int sizes[] = {117, 60, 117, 800, 65536, 117, 65535, 1, 200000, 117, 3};
    int n = 0;
    for (int size : sizes) {
        std::string piece((size_t)size, (char)('a' + n++ % 26));
        ASSERT_EQ(size, IDmFileWriter_Write(w, piece.data(), size));
        want += piece;
        if (n == 3) {
            EXPECT_EQ("", m_root.read(m_path)) << "small writes wait in the buffer";
        }
    }
    EXPECT_EQ((int)want.size(), IDmFileWriter_GetWriteSize(w));
    EXPECT_EQ(0, IDmFileWriter_GetWriteSize(w)) << "the count starts again";
    EXPECT_EQ(0, IDmFileWriter_Close(w));
    EXPECT_EQ(want, m_root.read(m_path));
    EXPECT_EQ(0, IDmFileWriter_Close(w)) << "closing a closed writer changes nothing";
    EXPECT_EQ(-1, IDmFileWriter_Write(w, "x", 1)) << "a closed writer is closed for good";
    EXPECT_EQ(0, IDmFileWriter_Destroy(w));
    EXPECT_EQ(want, m_root.read(m_path));
}

TEST_F(DmFileWriter, CreateTruncatesAnOldFile) {
    m_root.write(m_path, std::string(1000, 'z'));
    void* w = CreateDmFileWriter(m_path);
    ASSERT_TRUE(w);
    IDmFileWriter_Write(w, "new", 3);
    IDmFileWriter_Destroy(w);  // closes
    EXPECT_EQ("new", m_root.read(m_path));
}

struct Calls {
    std::vector<std::string> seen;
    void* writer = nullptr;
};
Calls g_calls;
void slot0(void* writer) {
    g_calls.seen.push_back("slot0");
    g_calls.writer = writer;
}
void slot1(void* writer, int bytes) {
    g_calls.seen.push_back("slot1:" + std::to_string(bytes));
    g_calls.writer = writer;
}

TEST_F(DmFileWriter, CallbackSlotsRunAfterEveryCompleteWrite) {
    void* w = CreateDmFileWriter(m_path);
    ASSERT_TRUE(w);
    ICallBackFileWriter only0 = {slot0, nullptr};
    ICallBackFileWriter both = {slot0, slot1};
    g_calls = Calls();
    IDmFileWriter_SetCallBack(w, &only0);
    IDmFileWriter_Write(w, "abc", 3);
    EXPECT_EQ(std::vector<std::string>({"slot0"}), g_calls.seen);
    EXPECT_EQ(w, g_calls.writer);
    g_calls = Calls();
    IDmFileWriter_SetCallBack(w, &both);
    IDmFileWriter_Write(w, "abcd", 4);
    EXPECT_EQ(std::vector<std::string>({"slot1:4", "slot0"}), g_calls.seen);
    g_calls = Calls();
    EXPECT_EQ(-1, IDmFileWriter_Write(w, "abcd", 0)) << "length 0";
    EXPECT_TRUE(g_calls.seen.empty()) << "no callback for a refused write";
    IDmFileWriter_Destroy(w);
}

TEST_F(DmFileWriter, NoWriterAndAFileThatCannotBeOpened) {
    EXPECT_EQ(0, IDmFileWriter_Write(nullptr, "x", 1));
    EXPECT_EQ(0, IDmFileWriter_Close(nullptr));
    EXPECT_EQ(0, IDmFileWriter_GetWriteSize(nullptr));
    EXPECT_EQ(0, IDmFileWriter_Destroy(nullptr));
    IDmFileWriter_SetCallBack(nullptr, nullptr);
    CLogCapture log;
    EXPECT_EQ(nullptr, CreateDmFileWriter("/mnt/mmc0/no_such_folder/b.mdt"));
    EXPECT_TRUE(log.Contains("failed to open(/mnt/mmc0/no_such_folder/b.mdt)")) << log.Text();
    CDmFileWriter unopened;
    EXPECT_EQ(-1, unopened.Write("x", 1)) << "no file: refused at once";
    EXPECT_EQ(0, unopened.Close());
}

long long g_now_ms = 0;
long long fake_now_ms() {
    return g_now_ms;
}
// The fake clock goes back to the real one on every way out of the test.
struct FakeRepeatClock {
    FakeRepeatClock() { CLogRepeat::SetClockForTest(fake_now_ms); }
    ~FakeRepeatClock() { CLogRepeat::SetClockForTest(nullptr); }
};

size_t lines_with(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A card that refuses new files fails a try at each G-sensor item (about twenty a second): the
// failure's line stands once, then once a minute with its count, one line says when files are
// made again, and the next failure shows at once. Each card has its own: one card failing on
// neither hides the other card's first failure nor is ended by the other card's files.
TEST_F(DmFileWriter, ACardRefusingNewFilesKeepsTheLogBounded) {
    FakeRepeatClock clock;
    g_now_ms = 1000;
    m_root.mkdirs("/mnt/mmc1/media");
    IDmFileWriter_Destroy(CreateDmFileWriter("/mnt/mmc1/media/a.mdt"));
    const char* refused = "/mnt/mmc0/no_such_folder/c.mdt";
    CLogCapture log;
    for (int i = 0; i < 90 * 20; ++i) {  // a minute and a half
        g_now_ms += 50;
        EXPECT_EQ(nullptr, CreateDmFileWriter(refused));
        EXPECT_EQ(ENOENT, errno) << "the caller still reads why";
    }
    std::string text = log.Text();
    EXPECT_EQ(2u, lines_with(text, "failed to open(")) << text;
    EXPECT_TRUE(log.Contains("failed to open(/mnt/mmc0/no_such_folder/c.mdt) (repeated 1,200 times in 60 s)"))
        << text;
    // (Not the slow-call line a busy host may add: "[0075] Create(), open(...)".)
    EXPECT_EQ(1u, lines_with(text, "Create()...")) << "the first try only\n" << text;

    // The other card: its own first failure shows, and its files end nothing of card 0's.
    log.Clear();
    EXPECT_EQ(nullptr, CreateDmFileWriter("/mnt/mmc1/no_such_folder/d.mdt"));
    IDmFileWriter_Destroy(CreateDmFileWriter("/mnt/mmc1/media/a.mdt"));
    EXPECT_EQ(nullptr, CreateDmFileWriter(refused));
    text = log.Text();
    EXPECT_EQ(1u, lines_with(text, "failed to open(/mnt/mmc1/no_such_folder/d.mdt)\n")) << text;
    EXPECT_EQ(1u, lines_with(text, "files are created again: /mnt/mmc1/media/a.mdt (ended after 1 times)"))
        << text;
    EXPECT_EQ(0u, lines_with(text, "/mnt/mmc0/")) << text;

    log.Clear();
    void* w = CreateDmFileWriter(m_path);
    EXPECT_TRUE(w);
    EXPECT_TRUE(log.Contains("files are created again: /mnt/mmc0/media/a.mdt (ended after 1,801 times)"))
        << log.Text();
    IDmFileWriter_Destroy(w);
    log.Clear();
    IDmFileWriter_Destroy(CreateDmFileWriter(m_path));
    EXPECT_TRUE(log.Contains("Create()..." + std::string(m_path))) << log.Text();
    EXPECT_EQ(nullptr, CreateDmFileWriter(refused));
    EXPECT_TRUE(log.Contains("failed to open(/mnt/mmc0/no_such_folder/c.mdt)\n")) << log.Text();
    IDmFileWriter_Destroy(CreateDmFileWriter(m_path));
}

TEST_F(DmFileWriter, OpenRefusesASecondBuffer) {
    CDmFileWriter w;
    ASSERT_EQ(0, w.Create(m_path));
    EXPECT_EQ(-1, w.Open(4096));
    EXPECT_EQ(0, w.Close());
}

TEST_F(DmFileWriter, PollThenWriteVariantCountsWholeElements) {
    CDmFileWriter w;
    ASSERT_EQ(0, w.Create(m_path));
    const std::string data(1000, 'q');
    EXPECT_EQ(10, w.fwrite_timeout(data.data(), 100, 10, 100));
    EXPECT_EQ(1000, w.GetWriteSize());
    EXPECT_EQ(0, w.fwrite_timeout(data.data(), 0, 10, 100));
    EXPECT_EQ(0, w.Close());
    EXPECT_EQ(data, m_root.read(m_path));
}

}  // namespace
