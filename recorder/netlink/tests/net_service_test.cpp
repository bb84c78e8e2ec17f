// The choice of the network service: model support, the requests, the master switch, and the
// log line that names the choice.
#include "net_service.h"

#include <gtest/gtest.h>

#include "dr_log.h"
#include "global_data.h"
#include "model.h"
#include "system_config.h"

namespace {

TEST(NetService, ChoiceFollowsModelRequestsAndMasterSwitch) {
    GlobalData global;
    gbl = &global;
    struct Case {
        const char* what;
        int model;
        int master, zlx, zlx4, tramo, vosk;  // the switches as the settings record holds them
        int type;
        const char* log;
    };
    const Case cases[] = {
        {"fleet server on an RZ6", MODEL_RZ6, 1, 1, 0, 0, 0, 1, "NET_SERVICE_ZLX enabled"},
        {"fleet request on an MW4200T is the insurer edition", MODEL_MW4200T, 1, 1, 0, 0, 0, 5,
         "NET_SERVICE_VELMOR enabled"},
        {"protocol 4 on a KL6100", MODEL_KL6100, 1, 0, 1, 0, 0, 4, "NET_SERVICE_ZLX4 enabled"},
        {"notification on an RZ6", MODEL_RZ6, 1, 0, 0, 1, 0, 2, "NET_SERVICE_TRAMO enabled"},
        {"Pelinor on a ZN3300", MODEL_ZN3300, 1, 0, 0, 0, 1, 3, "NET_SERVICE_VOSK enabled"},
        {"two requests on an RZ6", MODEL_RZ6, 1, 1, 0, 1, 0, 0,
         "Network Service Request is not Unique. Network service [off]"},
        {"master switch off", MODEL_RZ6, 0, 1, 0, 0, 0, 0, "Net Service disable!!!"},
        {"request the model does not offer", MODEL_KL6100, 1, 0, 0, 1, 0, 0, "Net Service disable!!!"},
        {"a switch is on only at 1", MODEL_RZ6, 2, 1, 0, 0, 0, 0, "Net Service disable!!!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model_ctx_set_type(c.model);
        User_Config& u = SYS.usr_cfg;
        u.vendor_code = 21;
        u.vendor_option = 3;
        u.net_3g_enable = c.master;
        u.net_zlx_enable = c.zlx;
        u.net_zlx4_enable = c.zlx4;
        u.net_tramo_enable = c.tramo;
        u.net_vosk_enable = c.vosk;
        global.m_register.net_service_type = 9;  // stale value from before
        CLogCapture log;
        update_vendor_info();
        EXPECT_EQ(c.type, global.m_register.net_service_type.load());
        EXPECT_EQ(c.type == 1 ? 1 : 0, Check_NetZLX_enable());
        EXPECT_TRUE(log.Contains("Vendor ID[21], Option[3]")) << log.Text();
        EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
    model_init();
    User_Config& u = SYS.usr_cfg;
    u.vendor_code = u.vendor_option = 0;
    u.net_3g_enable = u.net_zlx_enable = u.net_zlx4_enable = u.net_tramo_enable = u.net_vosk_enable = 0;
    gbl = nullptr;
}

}  // namespace
