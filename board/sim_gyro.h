// Simulated gyro "/dev/gyro": the twin of the G-sensor device (sim_gsensor.h), registered with it;
// tests drive it through the sim_motion_* calls with SIM_MOTION_GYRO.
#pragma once

#include "sim_gsensor.h"

void sim_gyro_register();
