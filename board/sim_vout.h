// Simulated video output "/dev/video2" (the display controller's Video4Linux2 output device with
// user-pointer buffers) and the display channel's sysfs attributes
// "/sys/class/davinci_display/ch0/{enable,output,mode}". The display holds the buffer last
// queued on the screen and hands the one it replaces back.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct sim_vout_state {
    bool open = false;
    bool streaming = false;
    int width = 0, height = 0;
    uint32_t field = 0;
    uint32_t bytesperline = 0;
    int crop_left = 0, crop_top = 0, crop_width = 0, crop_height = 0;
    int buffers = 0;
    int shown = 0;                   // buffers put on the screen
    std::vector<uint8_t> screen;     // the picture on the screen now
    std::vector<std::string> sysfs;  // "attr=value" of every sysfs write, in order
};

void sim_vout_register();

// Test side.
void sim_vout_reset();
// The buffer request grants this many (0: as asked).
void sim_vout_grant_buffers(int count);
sim_vout_state sim_vout_get();
