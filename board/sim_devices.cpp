/*
 * Runs the register function of each simulated device, one after another and with no result to
 * check. As sim_dma_register shows, such a function ties a device path to a factory that makes the
 * device object at open, so the calls must come before any open.
 */
#include "sim_devices.h"

#include "board.h"
#include "sim_kv_msg.h"
#include "sim_led.h"
#include "sim_mtd.h"
#include "sim_mq.h"
#include "sim_capture.h"
#include "sim_previewer.h"
#include "sim_aew.h"
#include "sim_dma.h"
#include "sim_vout.h"
#include "sim_input.h"
#include "sim_adc.h"
#include "sim_rtc.h"
#include "sim_wdt.h"
#include "sim_gsensor.h"
#include "sim_gyro.h"
#include "sim_isdio.h"

// Each simulated device's .cpp provides a register function; list it here.
void board_sim_register_devices() {
    sim_kv_msg_register();
    sim_mtd_register();
    sim_led_register();
    sim_mq_register();
    sim_capture_register();
    sim_previewer_register();
    sim_aew_register();
    sim_dma_register();
    sim_vout_register();
    sim_input_register();
    sim_adc_register();
    sim_rtc_register();
    sim_wdt_register();
    sim_gsensor_register();
    sim_gyro_register();
    sim_isdio_register();
}
