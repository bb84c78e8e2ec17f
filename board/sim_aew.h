// Simulated exposure and white-balance statistics engine "/dev/dm365_aew". Each captured frame
// of the camera it watches ("/dev/video0" unless set) completes one statistics frame, computed
// from that camera's scene, exposure and gain and written into the next of the three buffers;
// a read of 4 bytes returns the buffer's physical address.
#pragma once

#include "bsp_abi.h"

struct sim_aew_state {
    bool enabled = false;
    int set_params = 0;
    aew_configuration config{};
    int reads = 0;    // statistics frames handed out
    int pending = 0;  // completed and not read yet
    int ioctls = 0;   // requests of any kind
    int held = 0;     // reads waiting in a hold
};

void sim_aew_register();
// Called by the capture sim for every frame it makes.
void sim_aew_on_frame(const char* camera_path);

// Test side.
void sim_aew_reset();
void sim_aew_set_camera(const char* camera_path);
// Completes `n` statistics frames (at most three wait unread, as the engine has three buffers).
void sim_aew_push(int n);
// The set-parameter request fails from now on.
void sim_aew_fail_params(bool fail);
// The next `n` reads return 2 bytes.
void sim_aew_short_reads(int n);
// How long a read waits for a statistics frame before it returns 0 bytes (default -1: as the
// engine, until one completes or a signal ends the read with EINTR).
void sim_aew_set_read_wait_ms(int ms);
// While on, reads wait and no signal ends them (a driver stuck in an uninterruptible wait);
// off lets them go on as usual.
void sim_aew_hold_reads(bool on);
sim_aew_state sim_aew_get();
