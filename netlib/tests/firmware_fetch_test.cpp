// The partial firmware image's claim: whose partial it is decides whether a later try resumes it.
#include "firmware_fetch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "board.h"
#include "sim_fault.h"
#include "temp_root.h"

namespace {

constexpr const char* kMd5 = "0123456789abcdef0123456789abcdef";

// The identity went into place but the folder's flush failed: the identity is this image's now,
// so the bytes fetched after it are resumed by the next try, not thrown away as another image's.
TEST(FirmwarePartial, IdentityRenamedWhoseFolderFlushFailedStillClaimsThePartial) {
    TempRoot root;
    root.mkdirs("/tmp/network");
    int fd = firmware_open_partial();
    ASSERT_GE(fd, 0);
    sim_fault_reset();
    // The identity's write and its file's sync go through; the folder's sync after the rename fails.
    sim_fault_fail_writes_after("/tmp/network", EIO, 2, 1);
    EXPECT_EQ(FIRMWARE_CLAIM_RESUME, firmware_claim_partial(fd, "2.1.7.img", 20000, kMd5));
    sim_fault_clear_path_faults();
    sim_fault_disable();
    EXPECT_EQ(firmware_partial_identity("2.1.7.img", 20000, kMd5), root.read(FIRMWARE_PARTIAL_ID_PATH));
    const std::string got(9000, 'x');  // what the try brought
    ASSERT_EQ((ssize_t)got.size(), pwrite(fd, got.data(), got.size(), 0));
    bsp_close(fd);

    fd = firmware_open_partial();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(FIRMWARE_CLAIM_RESUME, firmware_claim_partial(fd, "2.1.7.img", 20000, kMd5));
    EXPECT_EQ(9000, firmware_file_length(fd));
    bsp_close(fd);
}

}  // namespace
