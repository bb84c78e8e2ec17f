#include "net_modem.h"

#include <string.h>

#include "dr_log.h"
#include "global_data.h"

// TODO(build-order): store the IMEI with write-through and clear the MEID.
void net_current_imei(const char* text) {
    LOG_D("IMEI : %s\n", text);
}
// TODO(build-order): store the MEID with write-through and clear the IMEI.
void net_current_meid(const char* text) {
    LOG_D("MEID : %s\n", text);
}
// TODO(build-order): store the modem temperature.
void net_current_temperature(const char* text) {
    LOG_D("modem temperature : %s\n", text);
}
// TODO(build-order): store the modem id.
void net_current_id(const char* text) {
    LOG_D("modem id : %s\n", text);
}

void net_modem_info(const char* text) {
    GlobalRegister* reg = GetGlobalRegister();
    size_t n = strnlen(text, sizeof reg->modem_info - 1);
    memcpy(reg->modem_info, text, n);
    reg->modem_info[n] = '\0';
}

// TODO(build-order): return the stored modem temperature.
int check_net_current_temperature() {
    return 0;
}
