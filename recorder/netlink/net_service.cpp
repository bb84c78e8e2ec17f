#include "net_service.h"

#include "dr_log.h"
#include "global_data.h"
#include "model.h"
#include "system_config.h"

namespace {

const char* service_name(int type) {
    static const char* const names[] = {"NET_SERVICE_OFF",  "NET_SERVICE_ZLX",  "NET_SERVICE_TRAMO",
                                        "NET_SERVICE_VOSK", "NET_SERVICE_ZLX4", "NET_SERVICE_VELMOR"};
    return (type >= 0 && type <= 5) ? names[type] : "NET_SERVICE_UNKNOWN";
}

}  // namespace

void update_vendor_info() {
    const User_Config& u = SYS.usr_cfg;
    LOG_DBG("Vendor ID[%d], Option[%d]\n", u.vendor_code, u.vendor_option);
    GlobalRegister* reg = GetGlobalRegister();
    reg->net_service_type = 0;
    const int zlx = u.net_zlx_enable == 1, zlx4 = u.net_zlx4_enable == 1;
    const int tramo = u.net_tramo_enable == 1, vosk = u.net_vosk_enable == 1;
    if (zlx + zlx4 + tramo + vosk >= 2) {
        LOG_DBG("Network Service Request is not Unique. Network service [off]\n");
        return;
    }
    int type = 0;
    if (u.net_3g_enable == 1) {
        if (IsSupportNetZLX() && zlx)
            type = 1;
        else if (IsSupportNetVelmor() && zlx)
            type = 5;  // the insurer edition answers the fleet-server request
        else if (IsSupportNetZLX4() && zlx4)
            type = 4;
        else if (IsSupportNetTramo() && tramo)
            type = 2;
        else if (IsSupportNetVosk() && vosk)
            type = 3;
    }
    reg->net_service_type = type;
    if (type == 0)
        LOG_DBG("Net Service disable!!!\n");
    else
        LOG_DBG("%s enabled\n", service_name(type));
}

// TODO(build-order): static network parameters.
void netSrv_load_StaticParam() {}

// TODO(build-order): the settings file of the network program (0600, temporary name, rename).
void make_net_config() {}

int Check_NetZLX_enable() {
    return GetGlobalRegister()->net_service_type == 1 ? 1 : 0;
}
