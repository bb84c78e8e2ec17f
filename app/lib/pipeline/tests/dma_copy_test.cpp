// The DMA copier against the simulated EDMA driver: straight copies and quarter turns checked
// pixel by pixel, the transfer records, the byte copy in chunks and the connection count.
#include "dma_copy.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "cmem.h"
#include "dr_log.h"
#include "sim_dma.h"
#include "temp_root.h"

namespace {

const CMEM_AllocParams kParams{CMEM_HEAP, CMEM_NONCACHED, 1};

// A contiguous NV12 frame whose every luma byte and chroma pair is told apart by position.
struct Frame {
    Frame(int w, int h) : w(w), h(h), size((size_t)w * h * 3 / 2) {
        p = static_cast<uint8_t*>(CMEM_alloc(size, &kParams));
    }
    ~Frame() { CMEM_free(p, &kParams); }
    void pattern() {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) luma(y)[x] = (uint8_t)(y * 7 + x * 3);
        for (int y = 0; y < h / 2; ++y)
            for (int x = 0; x < w; ++x) chroma(y)[x] = (uint8_t)(200 + y * 5 + x);
    }
    uint8_t* luma(int line, int pitch = 0) { return p + (size_t)line * (pitch ? pitch : w); }
    uint8_t* chroma(int line, int pitch = 0) {
        return p + (size_t)w * h + (size_t)line * (pitch ? pitch : w);
    }
    int w, h;
    size_t size;
    uint8_t* p;
};

class DmaTest : public ::testing::Test {
protected:
    void SetUp() override { sim_dma_reset(); }
    void TearDown() override { sim_dma_reset(); }
    TempRoot m_root;
};

}  // namespace

TEST_F(DmaTest, StraightCopyIsOneTransferOfTheWholeFrame) {
    Frame src(64, 32), dst(64, 32);
    src.pattern();
    memset(dst.p, 0, dst.size);
    ASSERT_EQ(DM365MM_videocopy(dst.p, (char*)src.p, 64, 32, 0), 0);
    EXPECT_EQ(memcmp(dst.p, src.p, src.size), 0);
    std::vector<edma_params> t = sim_dma_transfers();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].src, (uint32_t)CMEM_getPhys(src.p));
    EXPECT_EQ(t[0].dst, (uint32_t)CMEM_getPhys(dst.p));
    EXPECT_EQ(t[0].acnt, 64u);
    EXPECT_EQ(t[0].bcnt, 48u);
    EXPECT_EQ(t[0].ccnt, 1u);
    EXPECT_EQ(t[0].srcbidx, 64);
    EXPECT_EQ(t[0].dstbidx, 64);
    EXPECT_EQ(t[0].srccidx, 64 * 48);
    EXPECT_EQ(t[0].dstcidx, 64 * 48);
    EXPECT_EQ(t[0].bcntrld, 48u);
    EXPECT_EQ(t[0].syncmode, 1u);
    EXPECT_EQ(t[0].srcmode + t[0].dstmode + t[0].srcfifowidth + t[0].dstfifowidth, 0u);
}

// A 64 x 32 frame turned a quarter either way becomes 32 pixels wide and 64 lines high; each
// destination pixel and colour pair is checked against the source position it must come from.
TEST_F(DmaTest, QuarterTurnsPixelByPixel) {
    const int w = 64, h = 32;
    for (int rotation : {90, -90}) {
        SCOPED_TRACE(rotation);
        Frame src(w, h), dst(w, h);
        src.pattern();
        memset(dst.p, 0xEE, dst.size);
        sim_dma_reset();
        ASSERT_EQ(DM365MM_videocopy(dst.p, (char*)src.p, w, h, rotation), 0);
        EXPECT_EQ(sim_dma_transfers().size(), 2u);
        for (int line = 0; line < w; ++line)
            for (int col = 0; col < h; ++col) {
                uint8_t want = rotation == 90 ? src.luma(h - 1 - col)[line] : src.luma(col)[w - 1 - line];
                ASSERT_EQ(dst.luma(line, h)[col], want) << "luma " << line << "," << col;
            }
        for (int line = 0; line < w / 2; ++line)
            for (int pair = 0; pair < h / 2; ++pair)
                for (int k = 0; k < 2; ++k) {
                    uint8_t want = rotation == 90 ? src.chroma(h / 2 - 1 - pair)[2 * line + k]
                                                  : src.chroma(pair)[w - 2 - 2 * line + k];
                    ASSERT_EQ(dst.chroma(line, h)[2 * pair + k], want) << "chroma " << line << "," << pair;
                }
        if (rotation == 90) {
            EXPECT_EQ(dst.luma(0, h)[0], src.luma(31)[0]);
            EXPECT_EQ(dst.luma(0, h)[31], src.luma(0)[0]);
        }
    }
}

TEST_F(DmaTest, RefusedFramesAndRotations) {
    Frame src(64, 32), dst(64, 32);
    CLogCapture log;
    EXPECT_EQ(DM365MM_videocopy(dst.p, (char*)src.p, 720, 64, 0), -1);
    EXPECT_TRUE(log.Contains("width 720 is not multiple of 32"));
    EXPECT_EQ(DM365MM_videocopy(dst.p, (char*)src.p, 64, 720, 0), -1);
    EXPECT_TRUE(log.Contains("height 720 is not multiple of 32"));
    EXPECT_EQ(DM365MM_videocopy(dst.p, (char*)src.p, 64, 32, 180), 0);  // copies nothing
    EXPECT_TRUE(sim_dma_transfers().empty());

    // A failed luma transfer: the chroma transfer is not made.
    sim_dma_fail(true);
    log.Clear();
    EXPECT_EQ(DM365MM_videocopy(dst.p, (char*)src.p, 64, 32, 90), -1);
    EXPECT_TRUE(log.Contains("memcpy: Failed to do memcpy"));
    EXPECT_EQ(sim_dma_transfers().size(), 1u);
    sim_dma_fail(false);

    // Memory that is not contiguous memory has no physical address: the driver refuses it.
    std::vector<uint8_t> heap(64 * 48);
    EXPECT_EQ(DM365MM_videocopy(heap.data(), (char*)src.p, 64, 32, 0), -1);
}

TEST_F(DmaTest, ByteCopyGoesInChunksOf65535) {
    const int n = 200000;
    uint8_t* a = static_cast<uint8_t*>(CMEM_alloc(n, &kParams));
    uint8_t* b = static_cast<uint8_t*>(CMEM_alloc(n, &kParams));
    for (int i = 0; i < n; ++i) a[i] = (uint8_t)(i * 13 + i / 256);
    memset(b, 0, n);
    ASSERT_EQ(DM365MM_memcpy(b, a, n), 0);
    EXPECT_EQ(memcmp(a, b, n), 0);
    std::vector<edma_params> t = sim_dma_transfers();
    ASSERT_EQ(t.size(), 4u);
    const uint32_t sizes[4] = {65535, 65535, 65535, 3395};
    uint32_t at = 0;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(t[i].acnt, sizes[i]);
        EXPECT_EQ(t[i].bcnt, 1u);
        EXPECT_EQ(t[i].ccnt, 1u);
        EXPECT_EQ(t[i].src, (uint32_t)CMEM_getPhys(a) + at);
        EXPECT_EQ(t[i].dst, (uint32_t)CMEM_getPhys(b) + at);
        EXPECT_EQ(t[i].srcbidx, (int32_t)sizes[i]);
        EXPECT_EQ(t[i].bcntrld, 1u);
        EXPECT_EQ(t[i].syncmode, 1u);
        at += sizes[i];
    }
    EXPECT_EQ(DM365MM_memcpy(b, a, 0), 0);
    EXPECT_EQ(DM365MM_memcpy(b, a, -5), 0);
    EXPECT_EQ(DM365MM_waitForSequencer(), 0);
    EXPECT_EQ(DM365MM_clearPending(), 0);
    CMEM_free(a, &kParams);
    CMEM_free(b, &kParams);
}

// The static instance opened the connection before main; extra users count on top of it.
TEST_F(DmaTest, ConnectionIsCounted) {
    Frame src(32, 32), dst(32, 32);
    int base = DM365MM_refcount();
    ASSERT_GE(base, 1);
    EXPECT_EQ(DM365MM_init(), 0);
    EXPECT_EQ(DM365MM_init(), 0);
    EXPECT_EQ(DM365MM_exit(), 0);
    EXPECT_EQ(DM365MM_refcount(), base + 1);
    EXPECT_EQ(DM365MM_videocopy(dst.p, (char*)src.p, 32, 32, 0), 0);  // still open
    EXPECT_EQ(DM365MM_exit(), 0);

    // Every reference gone: transfers are refused until it is opened again.
    for (int i = 0; i < base; ++i) DM365MM_exit();
    CLogCapture log;
    EXPECT_EQ(DM365MM_videocopy(dst.p, (char*)src.p, 32, 32, 0), -1);
    EXPECT_EQ(DM365MM_memcpy(dst.p, src.p, 16), -1);
    EXPECT_TRUE(log.Contains("memcpy: You must initialize DM365MM before making API calls."));
    EXPECT_EQ(DM365MM_exit(), -1);
    EXPECT_TRUE(log.Contains("exit: You must initialize DM365MM before making API calls."));
    EXPECT_EQ(DM365MM_waitForSequencer(), -1);
    EXPECT_EQ(DM365MM_clearPending(), -1);

    sim_dma_fail_open(true);
    EXPECT_EQ(DM365MM_init(), -1);
    EXPECT_TRUE(log.Contains("init: Failed to open /dev/dm365mmap."));
    EXPECT_EQ(DM365MM_refcount(), 0);
    sim_dma_fail_open(false);
    for (int i = 0; i < base; ++i) ASSERT_EQ(DM365MM_init(), 0);
}
