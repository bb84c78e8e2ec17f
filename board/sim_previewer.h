// Simulated image pipe: the previewer "/dev/davinci_previewer" and the resizer
// "/dev/davinci_resizer". They keep what they were given (mode, configuration, each module's
// last parameter block) for tests; the resizer's second output size drives the capture sim's
// second picture.
#pragma once

#include <stdint.h>

#include <map>
#include <vector>

struct sim_prev_module {
    int sets = 0;      // parameter sets of the module
    int defaults = 0;  // of which with no data (the driver's defaults)
    unsigned long last_request = 0;
    std::vector<uint8_t> block;  // the last data given (its own length)
    std::vector<uint8_t> table;  // gamma: the red table given; edge: the 1024-entry table
};

struct sim_previewer_state {
    int mode = -1;
    bool default_config = false;
    std::vector<uint8_t> cont_config;  // last continuous configuration set (52 bytes)
    std::map<int, sim_prev_module> modules;
    std::vector<unsigned long> requests;
    int held = 0;  // run-time parameter sets waiting in a hold
};

struct sim_resizer_state {
    int mode = -1;
    int chain = 0;
    bool default_config = false;
    std::vector<uint8_t> cont_config;  // last continuous configuration set (124 bytes)
};

void sim_previewer_register();

// Test side.
void sim_previewer_reset();
// A request number that fails from now on (EINVAL) on either device; 0 clears the list.
void sim_previewer_fail_request(unsigned long request);
// The module id whose parameter set fails.
void sim_previewer_fail_module(int module_id);
// The operation mode the devices read back, whatever was set (-1: what was set).
void sim_previewer_force_mode(int mode);
// While on, run-time parameter sets wait inside the driver until it is turned off.
void sim_previewer_hold_param_sets(bool on);
sim_previewer_state sim_previewer_get();
sim_resizer_state sim_resizer_get();
// The resizer's second output size (0 x 0 until a continuous configuration is set).
void sim_resizer_output(int* width, int* height);
