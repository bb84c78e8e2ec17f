// Files written for another reader (PPP peer and chat files, the supplicant's configuration): a
// file renamed into place whose folder's flush failed is the new file, and counts as written; a
// file that could not be written leaves the old one and is a failure.
#include <errno.h>
#include <gtest/gtest.h>

#include "ppp_files.h"
#include "sim_fault.h"
#include "temp_root.h"

namespace {

TEST(LinkWriteFile, FolderFlushFailureAfterTheRenameCountsAsWritten) {
    TempRoot root;
    root.mkdirs("/tmp/ppp");
    const struct {
        const char* what;
        int skip;  // writes and flushes that pass before the one that fails
        int rc;
        const char* content;
    } rows[] = {{"data write fails", 0, -1, "old"}, {"only the folder flush fails", 2, 0, "new peer"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        root.write("/tmp/ppp/peer", "old");
        sim_fault_fail_writes_after("/tmp/ppp", EIO, row.skip, 1);
        const int rc = link_write_file("/tmp/ppp/peer", "new peer", 0600);
        sim_fault_disable();
        EXPECT_EQ(rc, row.rc);
        EXPECT_EQ(root.read("/tmp/ppp/peer"), row.content);
    }
}

}  // namespace
