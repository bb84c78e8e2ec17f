// The video output device against the simulated display: modes, sysfs set-up, buffers, the
// newest pending picture copied to the screen, and a display thread that waits.
#include "video_output.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "cmem.h"
#include "dma_copy.h"
#include "dr_log.h"
#include "sim_dma.h"
#include "sim_vout.h"
#include "temp_root.h"

namespace {

constexpr const char* kOut = "/dev/video2";
// CMEM_free must get the same parameters as the CMEM_alloc it undoes, so one constant serves both.
// Uncached memory lets the bytes the CPU writes reach the copier without a cache write-back.
const CMEM_AllocParams kOutParams{CMEM_HEAP, CMEM_NONCACHED, 1};

// Reaches the stream-loop steps so a test can run them one at a time.
class CTestDisplay : public V4L2Display {
public:
    using V4L2Display::OnPlayStart;
    using V4L2Display::OnPlayStep;
    using V4L2Display::OnPlayStop;
};

class VideoOutputTest : public ::testing::Test {
protected:
    // The tests compare transfer counts and the sysfs list exactly, so both simulators start each
    // test empty.
    void SetUp() override {
        sim_vout_reset();
        sim_dma_reset();
    }
    void TearDown() override { sim_vout_reset(); }
    TempRoot m_root;
};

// True for a black 4:2:0 picture: w*h luma bytes of 0, then half as many chroma bytes of 128. At
// 640x480 that is 307200 zeros and 153600 bytes of 128.
bool black(const std::vector<uint8_t>& screen, int w, int h) {
    // Without the size check an empty screen would skip the loop and pass as black.
    if (screen.size() != (size_t)w * h * 3 / 2) return false;
    for (size_t i = 0; i < screen.size(); ++i)
        if (screen[i] != (i < (size_t)w * h ? 0 : 128)) return false;
    return true;
}

}  // namespace

TEST_F(VideoOutputTest, ModesSelectSizeFieldAndOutput) {
    struct Case {
        const char* mode;
        int width, height, field;
        std::vector<std::string> sysfs;
    };
    // A null and an empty mode both behave as NTSC. On the LCD modes 240 becomes 224 (7 x 32), yet
    // 1080 stays 1080 though it is no multiple of 32.
    const Case cases[] = {
        {nullptr, 704, 480, V4L2_FIELD_INTERLACED, {"enable=on", "output=COMPOSITE", "mode=NTSC"}},
        {"", 704, 480, V4L2_FIELD_INTERLACED, {"enable=on", "output=COMPOSITE", "mode=NTSC"}},
        {"PAL", 704, 576, V4L2_FIELD_INTERLACED, {"enable=on", "output=COMPOSITE", "mode=PAL"}},
        {"320x240", 320, 224, V4L2_FIELD_NONE, {"enable=on", "output=LCD", "mode=320x240"}},
        {"240x320", 224, 320, V4L2_FIELD_NONE, {"enable=on", "output=LCD", "mode=240x320"}},
        {"1080I-30", 1920, 1080, V4L2_FIELD_NONE, {"enable=on", "output=LCD", "mode=1080I-30"}},
        {"SECAM", 704, 480, V4L2_FIELD_INTERLACED, {}},  // not in the table: no sysfs, format all the same
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode ? c.mode : "(unset)");
        // The sysfs list is compared whole and in order, so the previous case's writes, its
        // "enable=off" included, must be gone.
        sim_vout_reset();
        V4L2Display d;
        ASSERT_EQ(d.Open(kOut), 1);
        ASSERT_EQ(d.Init(c.mode), 1);
        EXPECT_EQ(d.GetWidth(), c.width);
        EXPECT_EQ(d.GetHeight(), c.height);
        sim_vout_state st = sim_vout_get();
        EXPECT_EQ(st.width, c.width);
        EXPECT_EQ(st.height, c.height);
        EXPECT_EQ(st.field, (uint32_t)c.field);
        // The line length is the width rounded up to 32 bytes: 704 gives 735 / 32 = 22, times 32 =
        // 704.
        EXPECT_EQ(st.bytesperline, (uint32_t)(c.width + 31) / 32 * 32);
        EXPECT_EQ(st.buffers, 3);
        EXPECT_EQ(st.sysfs, c.sysfs);
        d.DeInit();
        // This holds for SECAM too: DeInit switches the output off even where Init wrote nothing
        // to sysfs.
        EXPECT_EQ(sim_vout_get().sysfs.back(), "enable=off");
        EXPECT_EQ(d.Close(), 1);
    }
    V4L2Display d;
    CLogCapture log;
    EXPECT_EQ(d.Open(""), 0);
    EXPECT_TRUE(log.Contains("devName is invalid"));
}

TEST_F(VideoOutputTest, TooFewBuffersFailInit) {
    // One fewer than the three buffers a normal Init ends up with; the limit must be set before
    // Init asks for them.
    sim_vout_grant_buffers(2);
    V4L2Display d;
    ASSERT_EQ(d.Open(kOut), 1);
    CLogCapture log;
    EXPECT_EQ(d.Init("NTSC"), 0);
    EXPECT_TRUE(log.Contains("Insufficient buffer memory on /dev/video2"));
    EXPECT_TRUE(log.Contains("failed to RequestFrameBuffer()"));
}

TEST_F(VideoOutputTest, OnlyTheNewestPendingPictureIsShown) {
    CTestDisplay d;
    ASSERT_EQ(d.Open(kOut), 1);
    ASSERT_EQ(d.Init("640x480"), 1);
    const size_t size = 640 * 480 * 3 / 2;
    auto* first = static_cast<unsigned char*>(CMEM_alloc(size, &kOutParams));
    auto* second = static_cast<unsigned char*>(CMEM_alloc(size, &kOutParams));
    memset(first, 50, size);
    // Bytes one row apart differ by 640 * 31 + 1 = 19841, which is 129 modulo 256, so a copy
    // shifted by a line fails the comparison.
    for (size_t i = 0; i < size; ++i) second[i] = (unsigned char)(i * 31 + i / 640);

    ASSERT_EQ(d.OnPlayStart(), 0);
    EXPECT_TRUE(black(sim_vout_get().screen, 640, 480));  // cleared buffers
    // Read after the start, so that only pictures shown by the steps below are counted.
    int shown = sim_vout_get().shown;
    EXPECT_EQ(d.Update(first, 0), 1);
    EXPECT_EQ(d.Update(second, 0), 1);
    EXPECT_EQ(d.OnPlayStep(), 0);
    sim_vout_state st = sim_vout_get();
    EXPECT_EQ(st.shown, shown + 1);
    ASSERT_EQ(st.screen.size(), size);
    EXPECT_EQ(memcmp(st.screen.data(), second, size), 0);
    // A single transfer carries luma and chroma together, and shows that the replaced first
    // picture was never copied.
    EXPECT_EQ(sim_dma_transfers().size(), 1u);

    // Nothing pending: the step waits a little and copies nothing.
    EXPECT_EQ(d.OnPlayStep(), 0);
    EXPECT_EQ(sim_vout_get().shown, shown + 1);
    EXPECT_EQ(sim_dma_transfers().size(), 1u);
    ASSERT_EQ(d.OnPlayStop(), 0);
    d.DeInit();
    CMEM_free(first, &kOutParams);
    CMEM_free(second, &kOutParams);
}

// 720 lines are not a multiple of 32: the copier refuses them and the screen stays black.
TEST_F(VideoOutputTest, HeightTheCopierRefusesLeavesTheScreenBlack) {
    CTestDisplay d;
    ASSERT_EQ(d.Open(kOut), 1);
    ASSERT_EQ(d.Init("720P-30"), 1);
    const size_t size = 1280 * 720 * 3 / 2;
    auto* pic = static_cast<unsigned char*>(CMEM_alloc(size, &kOutParams));
    memset(pic, 77, size);
    ASSERT_EQ(d.OnPlayStart(), 0);
    d.Update(pic, 0);
    CLogCapture log;
    // A refused copy is logged but the step still returns 0, the same result as a successful one.
    EXPECT_EQ(d.OnPlayStep(), 0);
    EXPECT_TRUE(log.Contains("height 720 is not multiple of 32"));
    EXPECT_TRUE(black(sim_vout_get().screen, 1280, 720));
    d.OnPlayStop();
    d.DeInit();
    CMEM_free(pic, &kOutParams);
}

TEST_F(VideoOutputTest, ThreadPlaysAndStops) {
    V4L2Display d;
    ASSERT_EQ(d.Open(kOut), 1);
    ASSERT_EQ(d.Init("NTSC"), 1);
    const size_t size = 704 * 480 * 3 / 2;
    auto* pic = static_cast<unsigned char*>(CMEM_alloc(size, &kOutParams));
    memset(pic, 90, size);
    d.Update(pic, 0);  // waits as the pending frame until the stream runs
    ASSERT_EQ(d.Prepare(), 0);
    // How many steps the thread gets before Stop depends on scheduling, so only return values and
    // the final streaming state are checked.
    EXPECT_EQ(d.Play(), 0);
    EXPECT_EQ(d.Stop(), 0);
    EXPECT_EQ(d.CleanUp(), 0);
    EXPECT_FALSE(sim_vout_get().streaming);
    // Init, DeInit, Open and Close return 1 on success, while the thread calls above return 0.
    EXPECT_EQ(d.DeInit(), 1);
    EXPECT_EQ(d.Close(), 1);
    CMEM_free(pic, &kOutParams);
}
