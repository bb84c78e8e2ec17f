// Simulated MTD NAND partitions ("/dev/mtd6"): a backing file DR_ROOT/dev/<name>.img holds the
// flash bytes; erase sets 0xFF, a page write can only clear bits, bad blocks refuse I/O.
#pragma once

#include <stdint.h>

struct sim_mtd_geometry_t {
    uint32_t erasesize = 128 * 1024;
    uint32_t writesize = 2048;
    uint32_t blocks = 8;
    bool badblock_check = true;  // MEMGETBADBLOCK answers (else EOPNOTSUPP)
};

// Registers "/dev/mtd6" with the board layer.
void sim_mtd_register();

// Test side (per logical device path). Changes apply to later opens and to open instances.
// (Re)creates the backing file with this geometry, all erased; forgets bad blocks and power cuts.
int sim_mtd_setup(const char* logical, const sim_mtd_geometry_t& geometry);
void sim_mtd_mark_bad(const char* logical, int block, bool bad);
// The power drops before the n-th modifying operation from now (erase or page write, 1-based):
// that operation and every later one fail with EIO until sim_mtd_power_restore.
void sim_mtd_power_cut_after(const char* logical, int n);
void sim_mtd_power_restore(const char* logical);
// Modifying operations done since setup (erases and page writes).
int sim_mtd_operations(const char* logical);
// Forgets every test-side setting of every device (geometry, bad blocks, power cuts).
void sim_mtd_reset();
