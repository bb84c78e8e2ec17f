#include "sim_devices.h"

#include "board.h"

// Each simulated device's .cpp provides a register function; list it here.
void board_sim_register_devices() {
}
