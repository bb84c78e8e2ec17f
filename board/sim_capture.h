// Simulated camera inputs "/dev/video0" (front) and "/dev/video1" (rear): Video4Linux2 capture
// devices with user-pointer buffers that a frame generator fills with NV12 frames of a moving
// test pattern. The first eight lines of each picture carry the frame number and the frame time
// as 64 black or white blocks. The picture's mean luma follows the scene brightness and the
// exposure and gain that the code sets, which closes the exposure loop with the statistics sim.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct sim_camera_config {
    int sensor_width = 1920;  // crop bounds
    int sensor_height = 1080;
    int fps = 0;               // 0: 30, or 25 when the capture height is 288 or 576
    bool camera_input = true;  // the input list holds one named "Camera"
    int try_fmt_width = 0;     // non-zero: the format trial answers this size
    int try_fmt_height = 0;
    int grant_buffers = 0;  // non-zero: the buffer request grants this many
    int pad_byte = 0;       // the bytes past the width of each line (a 720-wide line is 736 long)
};

enum en_SIM_CAMERA_FAULT {
    SIM_CAM_OK = 0,
    SIM_CAM_NO_SIGNAL = 1,      // no frames arrive: waits time out
    SIM_CAM_DQBUF_TIMEOUT = 2,  // the device wakes but the dequeue times out in the driver
    SIM_CAM_UNPLUGGED = 3,      // hang-up; every request fails with ENODEV
};

struct sim_capture_state {
    bool open = false;
    bool streaming = false;
    int input = -1;
    uint64_t standard = 0;
    int exposure = 0;  // V4L2_CID_EXPOSURE
    int gain = 0;      // V4L2_CID_GAIN
    int h_offset = 0;  // sensor window position, -64..64
    int v_offset = 0;
    int width = 0, height = 0;
    uint32_t pixelformat = 0;
    int crop_left = 0, crop_top = 0, crop_width = 0, crop_height = 0;
    int buffers = 0;                      // granted
    int queued = 0;                       // waiting for a picture
    int filled = 0;                       // waiting to be taken
    uint32_t frames = 0;                  // pictures made since the stream started
    uint32_t dropped = 0;                 // frame times with no queued buffer
    std::vector<unsigned long> requests;  // every request since the last open, in order
};

void sim_capture_register();

// The time this process's live threads have spent runnable but waiting for a processor, summed,
// in microseconds (the kernel's scheduler statistics); -1 where the kernel keeps none.
int64_t sim_process_run_delay_us();
// The same for one thread of this process (a task id); -1 when it has ended or the kernel keeps
// none. The pacer reports a frame it drops for want of a buffer as the host's when this grew fast
// lately, or in the second the drop fell in, for one of the threads that give that camera's
// buffers back (that queue them): the wait of the process's other threads excuses nothing.
int64_t sim_thread_run_delay_us(pid_t tid);

// Test side. Settings apply from the next open (scene, faults and clock at once).
void sim_capture_reset();  // every camera back to its defaults
void sim_capture_configure(const char* path, const sim_camera_config& config);
void sim_capture_set_fault(const char* path, int fault);
// Scene brightness: the mean luma the sensor gives at full exposure (1125 lines) and unit gain;
// r, g, b weigh the colours (256 = neutral).
void sim_capture_set_scene(const char* path, int brightness, int r = 256, int g = 256, int b = 256);
// Clock of every camera, in microseconds of the epoch. Unset: the real clock, and a generator
// thread paces the frames while streaming. Set: frames come only from sim_capture_pump.
void sim_capture_set_clock(std::function<int64_t()> clock);
// Run-queue waits of threads (a task id in, microseconds or -1 out) in place of the kernel's,
// for the rule that excuses a dropped frame; nullptr: the kernel's again. Under a test clock the
// pump then judges that rule on the test clock and reports the host stalls as the pacer does.
void sim_capture_set_run_delay_reader(std::function<int64_t(pid_t tid)> reader);
// Makes the frames whose time has come by the clock; returns how many.
int sim_capture_pump(const char* path);
sim_capture_state sim_capture_get(const char* path);
// Mean luma and colour levels the sensor gives now, before the picture clips them at 255.
void sim_capture_levels(const char* path, int* y, int* r, int* g, int* b);
// Reads the stamp of a picture's luma plane: frame number and frame time in ms (low 32 bits).
// `pitch`: bytes per line (0: the width).
bool sim_capture_read_stamp(const uint8_t* luma, int width, uint32_t* frame, uint32_t* ms, int pitch = 0);
