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
// (Re)creates the backing file with this geometry, all erased; forgets bad blocks.
int sim_mtd_setup(const char* logical, const sim_mtd_geometry_t& geometry);
void sim_mtd_mark_bad(const char* logical, int block, bool bad);
// While on, every read of the flash fails (EIO); erases and writes still work.
void sim_mtd_fail_reads(const char* logical, bool fail);
// Power cuts are the board layer's (sim_fault.h): each erase and page write is one counted
// write there, and after a cut they fail with EIO; what was done before the cut stays.
// Modifying operations done since setup (erases and page writes).
int sim_mtd_operations(const char* logical);
// Forgets every test-side setting of every device (geometry, bad blocks).
void sim_mtd_reset();
