// CNetApp's dispatch of single frames in process: the log lines of unsupported records and ids.
#include "net_app.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "dr_log.h"

namespace {

std::vector<unsigned char> frame(uint32_t id, const void* data, int len) {
    std::vector<unsigned char> f(16 + 8 + len + 1, 0);
    rec_put_u32(f.data(), 0, IPC_MASK_RECORDER);
    rec_put_u32(f.data(), 4, IPC_MASK_NETWORK);
    rec_put_u32(f.data(), 12, 8 + len);
    rec_put_u32(f.data(), 16, id);
    if (len) memcpy(f.data() + 24, data, len);
    return f;
}

class CCount : public CNetApp {
public:
    int OnNewDrv(long, st_DRV_FRAME_INFO*) override { return ++calls; }
    int calls = 0;
};

TEST(NetAppDispatch, UnsupportedDriveRecordAndUnknownIdOnlyLog) {
    CCount app;
    CLogCapture log;
    uint8_t d[4 + DRV_FRAME_INFO_SIZE] = {};
    rec_put_u32(d, 4, 0xE5EF01AA);
    auto f = frame(ipc_new_drv, d, sizeof d);
    app.DispatchFrame(f.data(), (int)f.size() - 1);
    EXPECT_TRUE(log.Contains("unsupport struct id e5ef01aa")) << log.Text();
    EXPECT_EQ(0, app.calls);

    auto u = frame(99, nullptr, 0);
    app.DispatchFrame(u.data(), (int)u.size() - 1);
    EXPECT_TRUE(log.Contains("Unknown ipc id 00000063, data len 0")) << log.Text();
}

TEST(NetAppDispatch, ExitBeforeRunEndsAfterOnePass) {
    // Without a board device the channels stay closed; Run still polls and leaves on Exit.
    class CQuit : public CNetApp {
    public:
        int InitInstance() override {
            Exit();
            return -1;
        }
    } app;
    EXPECT_EQ(0, app.Run());
}

}  // namespace
