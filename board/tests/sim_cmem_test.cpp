// Contiguous memory stand-in: alignment, fake physical addresses both ways, capacity.
#include <gtest/gtest.h>

#include "cmem.h"
#include "sim_codec.h"

TEST(SimCmem, AddressesCapacityAndReuse) {
    sim_codec_reset();
    sim_cmem_set_capacity(1 << 20);
    CMEM_AllocParams p{CMEM_HEAP, CMEM_NONCACHED, 64};
    char* a = (char*)CMEM_alloc(1000, &p);
    char* b = (char*)CMEM_alloc(4096, &p);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ((uintptr_t)a % 64, 0u);
    unsigned long pa = CMEM_getPhys(a), pb = CMEM_getPhys(b);
    EXPECT_EQ(pa, SIM_CMEM_PHYS_BASE);
    EXPECT_EQ(pb, SIM_CMEM_PHYS_BASE + 1024);  // next 64-byte boundary after the first block
    EXPECT_EQ(CMEM_getPhys(b + 100), pb + 100);
    EXPECT_EQ(sim_cmem_virt(pb + 100), b + 100);
    EXPECT_EQ(sim_cmem_virt(pa + 1000), nullptr);  // the gap between the blocks
    int local = 0;
    EXPECT_EQ(CMEM_getPhys(&local), 0ul);
    EXPECT_EQ(sim_cmem_used(), 5096u);

    // More than is left in one piece is refused; a freed block's place is used again.
    CMEM_set_quite(1);
    EXPECT_EQ(CMEM_alloc(1 << 20, &p), nullptr);
    CMEM_set_quite(0);
    EXPECT_EQ(CMEM_free(a, &p), 0);
    EXPECT_EQ(CMEM_free(a, &p), -1);
    char* c = (char*)CMEM_alloc(512, &p);
    EXPECT_EQ(CMEM_getPhys(c), SIM_CMEM_PHYS_BASE);
    CMEM_free(b, &p);
    CMEM_free(c, &p);
    EXPECT_EQ(sim_cmem_used(), 0u);
    sim_codec_reset();
}
