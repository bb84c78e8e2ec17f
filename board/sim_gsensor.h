// Simulated motion sensors "/dev/gsensor" (3-axis accelerometer, mg) and "/dev/gyro" (3-axis
// gyro, raw units). Each driver samples 100 times a second and hands the samples out in blocks
// of ten records with its own time stamps. Samples come from a scenario (still, driving, a shock
// of a given size on one axis, driving then parking quiet), either paced by a clock thread while
// the sampling timer runs (the recorder on the simulated board) or pushed by a test and
// delivered at once. Requests are traced for tests.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "bsp_abi.h"

enum en_SIM_MOTION_DEV { SIM_MOTION_GSENSOR = 0, SIM_MOTION_GYRO = 1 };

enum en_SIM_MOTION_KIND {
    SIM_MOTION_STILL = 0,          // at rest: 1 g on Z with a little noise
    SIM_MOTION_DRIVING = 1,        // slow swings on every axis
    SIM_MOTION_SHOCK = 2,          // at rest with one shock of shock_mg on shock_axis
    SIM_MOTION_PARKING_QUIET = 3,  // driving for drive_seconds, then exactly constant values
};

struct sim_motion_scenario {
    int kind = SIM_MOTION_STILL;
    int shock_mg = 0;             // size of the shock (added for 100 ms)
    int shock_axis = 0;           // 0 X, 1 Y, 2 Z
    int shock_at = 2;             // seconds after the start
    int drive_seconds = 5;        // parking quiet: the driving part
    int samples_per_second = 100;  // 95, 100, 103 ...
    int missing_second = -1;      // seconds after the start that deliver nothing (-1 none)
    int time_offset = 0;          // seconds added to the driver's time stamps
};

// Registers "/dev/gsensor"; sim_gyro_register registers "/dev/gyro".
void sim_gsensor_register();
void sim_motion_register_device(int dev);

// ---- test side -------------------------------------------------------------------------------
// Forgets the queue, the trace and the faults, and sets the scenario. Paced: a clock thread
// makes the samples of each passing wall-clock second while the sampling timer runs; not paced:
// only pushed samples are delivered.
void sim_motion_configure(int dev, const sim_motion_scenario& scn, bool paced);
// The samples of `seconds` seconds from `start_sec` on, as the scenario makes them.
std::vector<st_MOTION_SAMPLE> sim_motion_generate(int dev, const sim_motion_scenario& scn, uint32_t start_sec,
                                                  int seconds);
// Queues samples; each ten make one block ready to read.
void sim_motion_push(int dev, const std::vector<st_MOTION_SAMPLE>& samples);
// Blocks ready to read.
int sim_motion_pending_blocks(int dev);
// The next `n` block reads fail (EIO) without taking a block.
void sim_motion_fail_reads(int dev, int n);
// Sampling timer state, last range code (-1 none), and the requests seen ("start", "stop",
// "range 5", "read10", "config 1 2", ...).
bool sim_motion_started(int dev);
int sim_motion_range_code();
std::vector<std::string> sim_motion_trace(int dev);
