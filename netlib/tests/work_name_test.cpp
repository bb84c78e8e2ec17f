// Work names: a file moved into place keeps the name it took, whatever a power cut keeps of what
// the card had not written back (the caller sends it or counts it queued right after).
#include "work_name.h"

#include <gtest/gtest.h>

#include <string>

#include "file_utils.h"
#include "sim_fault.h"
#include "temp_root.h"

namespace {

TEST(WorkName, TheNameTakenStaysAfterAPowerCut) {
    struct Case {
        const char* what;
        bool stem_taken;
        const char* want;
    } cases[] = {
        {"stem free", false, "/mnt/mmc0/work/20261214_123010.event"},
        {"stem taken", true, "/mnt/mmc0/work/20261214_123010_1.event"},
    };
    for (const Case& c : cases) {
        for (uint32_t seed = 0; seed < 16; ++seed) {
            SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
            TempRoot root;
            root.write("/mnt/mmc0/work/part.tmp", "chunk");
            if (c.stem_taken) root.write("/mnt/mmc0/work/20261214_123010.event", "unsent");
            sim_fault_reset();                    // everything above is on the card
            sim_fault_arm_power_cut(1000, seed);  // never reached: it chooses what the cut keeps
            std::string taken;
            ASSERT_EQ(0, work_rename_free("/mnt/mmc0/work/part.tmp", "/mnt/mmc0/work/20261214_123010",
                                          ".event", &taken));
            sim_fault_apply_power_cut();
            sim_fault_disable();
            EXPECT_EQ(c.want, taken);
            EXPECT_EQ("chunk", root.read(c.want));
            EXPECT_FALSE(file_exists("/mnt/mmc0/work/part.tmp"));
            if (c.stem_taken) {
                EXPECT_EQ("unsent", root.read("/mnt/mmc0/work/20261214_123010.event"));
            }
        }
    }
}

}  // namespace
