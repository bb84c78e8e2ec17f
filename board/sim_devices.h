// Registration of every simulated device node of the sim build.
#pragma once

// Registers each simulated device with the layer; bsp_open calls it once before its first open.
void board_sim_register_devices();
