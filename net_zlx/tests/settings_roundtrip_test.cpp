// The hand-over file as the recorder's own writer makes it, read with net_zlx's key table: the
// values arrive, and where the two ends disagree on a range the reader's fallback is taken.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "global_data.h"
#include "model.h"
#include "net_service.h"
#include "system_config.h"
#include "temp_root.h"
#include "zlx_app.h"

namespace {

TEST(SettingsRoundTrip, RecorderWriterToFleetClientReader) {
    TempRoot root;
    GlobalData global;
    gbl = &global;
    model_ctx_set_type(MODEL_RZ6);
    memset(&SYS, 0, sizeof SYS);
    root.mkdirs("/tmp/system/loading_info");
    root.write("/opt/app/default_config/setting.ini", "[ZLX]\r\nNET_URL=http://fleet.orva.example:1080\r\n");
    root.write("/tmp/system/loading_info/setting.ini",
               "[3G/LTE]\r\nNET_3G_ENABLE=1\r\nNET_3G_APN=internet.example\r\nNET_3G_PASS=se cret\r\n"
               "[ZLX]\r\nNET_ENABLE=1\r\nNET_URL=https://fleet.example/api\r\nNET_NOTICE_INTERVAL=1\r\n"
               "NET_MAX_TRANSFER_SIZE=500\r\nNET_RETRY_COUNT=9\r\n");
    GetGlobalSystem()->SetDRID(reinterpret_cast<const unsigned char*>("DR0042"));
    GetGlobalRegister()->net_service_type = 1;

    struct Case {
        const char* name;
        int evtrec_pre, evtrec_post, powertype, camera_mask;  // as the recorder holds them
        int pre, post, power, mask;                             // as net_zlx reads them
    };
    const Case cases[] = {
        {"values both ends take", 9, 15, 2, 3, 10, 15, 2, 3},
        {"the largest values", 19, 20, 3, 3, 20, 20, 3, 3},
        // The recorder writes a pre-event time of 21, a post-event time of 0, power type 4 and a
        // camera mask of 0; the reader's ranges refuse them and take its defaults.
        {"pre-event 21 s", 20, 15, 2, 3, 10, 15, 2, 3},
        {"post-event 0 s", 9, 0, 2, 3, 10, 10, 2, 3},
        {"power type 4", 9, 15, 4, 3, 10, 15, 0, 3},
        {"no camera", 9, 15, 2, 0, 10, 15, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SYS.usr_cfg.evtrec_pre = c.evtrec_pre;
        SYS.usr_cfg.evtrec_post = c.evtrec_post;
        SYS.usr_cfg.powertype = c.powertype;
        GetGlobalRegister()->camera_mask = c.camera_mask;
        make_net_config();
        net_setting_t s;
        ASSERT_EQ(0, zlx_read_settings(&s));
        EXPECT_EQ(c.pre, s.EVTREC_PRE);
        EXPECT_EQ(c.post, s.EVTREC_POST);
        EXPECT_EQ(c.power, s.POWERTYPE);
        EXPECT_EQ(c.mask, s.CAMERA_MASK);
        // What every case carries through unchanged.
        EXPECT_EQ(1, s.SERVICE_TYPE);
        EXPECT_STREQ("DR0042", s.DR_ID);
        EXPECT_EQ(1, s.NET_3G_ENABLE);
        EXPECT_STREQ("internet.example", s.NET_3G_APN);
        EXPECT_STREQ("se cret", s.NET_3G_PASS);
        EXPECT_EQ(1, s.NET_ENABLE);
        EXPECT_STREQ("https://fleet.example/api", s.NET_URL);
        EXPECT_EQ(1, s.NET_NOTICE_INTERVAL);
        EXPECT_EQ(500, s.NET_MAX_TRANSFER_SIZE);
        EXPECT_EQ(3, s.NET_RETRY_COUNT);  // 9 is out of range for both
        EXPECT_EQ(102456, s.NET_PORT);    // not written: the row's default as it stands
    }
    gbl = nullptr;
}

}  // namespace
