// Simulated EDMA copy driver "/dev/dm365mmap": carries out each transfer record in software on
// the contiguous-memory arena (ACNT bytes per array, BCNT arrays per frame, CCNT frames, with
// the source and destination index steps) before the request returns.
#pragma once

#include <vector>

#include "bsp_abi.h"

void sim_dma_register();

// Test side.
void sim_dma_reset();
std::vector<edma_params> sim_dma_transfers();  // every transfer since the last reset
// The next transfer requests fail (-1, EIO) while set.
void sim_dma_fail(bool fail);
// The open fails while set.
void sim_dma_fail_open(bool fail);
