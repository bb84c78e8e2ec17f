// The card rule's restart count renamed into place while the flush of its folder failed: it is
// the new count, so the restart it counts is made (never a count raised without its restart).
#include <errno.h>

#include "global_data.h"
#include "model.h"
#include "sd_card.h"
#include "sim_fault.h"
#include "storage_fixture.h"

namespace {
int g_rule_exits = 0;
void rule_exit(int) {
    g_rule_exits++;
}

class CardRuleCount : public StorageTest {
protected:
    CardRuleCount() {
        SD_set_reboot_exit(rule_exit);
        g_rule_exits = 0;
        root.mkdirs("/mnt/user0");
    }
    ~CardRuleCount() override { SD_set_reboot_exit(nullptr); }
};

TEST_F(CardRuleCount, CountInPlaceWithAFailedFolderFlushRestarts) {
    model_ctx_set_type(MODEL_PAVON);
    st_SIM_CARD c;
    c.device = false;
    c.mounted = false;
    sim_card_insert(0, c);
    root.write(REBOOT_BY_MMC, "1");
    sim_fault_fail_writes_after("/mnt/user0", EIO, 2, 1);  // the new count's data and flush pass
    SD_probe();
    sim_fault_disable();
    EXPECT_EQ(root.read(REBOOT_BY_MMC), "2");
    EXPECT_EQ(g_rule_exits, 1);
    EXPECT_EQ(GetGlobalRegister()->sys_status.load(), SYS_STATUS_TERMINATE);
}

}  // namespace
