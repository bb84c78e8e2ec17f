/*
 * Translates one serial block of the settings record into small codes for a port, with a default
 * code for each value it does not recognise.
 */
#include "serial_env.h"

#include <string.h>

#include "dr_log.h"
#include "system_config.h"

int ConvSerialEnv(int port, int kind, SERIALEnv* env) {
    memset(env, 0, sizeof *env);
    env->port = port;
    if (kind == 0) {
        env->kind = 0;
        return 0;
    }
    if (kind != 1 && kind != 2) {
        // Only blocks 1 and 2 exist; the record keeps the codes of "no settings" (all 0).
        env->kind = 2;
        LOG_D("serial port error [%d]\n", kind);
        return 0;
    }
    env->kind = kind;
    const Serial_Config& c = SYS.usr_cfg.serial[kind - 1];
    static const int32_t kBauds[] = {4800, 9600, 19200, 38400, 115200};
    env->baud = 1;  // any other rate: 9600
    for (int i = 0; i < 5; i++)
        if (c.baud == kBauds[i]) env->baud = i;
    // 7 data bits give code 2; a count outside 5..8 gives 3, meaning 8 bits.
    env->data = (c.data_bits >= 5 && c.data_bits <= 8) ? c.data_bits - 5 : 3;
    // The numberings are crossed: a stored 1 becomes 2, a stored 2 becomes 1.
    env->parity = c.parity == 1 ? 2 : c.parity == 2 ? 1 : 0;
    env->stop = c.stop_bits == 2 ? 1 : 0;
    LOG_D("SerialEnv.baud = %d, SerialEnv.data = %d, SerialEnv.parity = %d, SerialEnv.stop = %d\n", env->baud,
          env->data, env->parity, env->stop);
    return 0;
}
