/*
 * Registers the gyro on the motion code shared with the G-sensor.
 */
#include "sim_gyro.h"

void sim_gyro_register() { sim_motion_register_device(SIM_MOTION_GYRO); }
