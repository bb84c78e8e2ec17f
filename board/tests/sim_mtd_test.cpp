/*
 * Exercises the simulated NAND flash behind /dev/mtd6 through open, read, write, lseek and the MTD
 * ioctls. Most tests call Prepare() to set a small geometry and open the device; two open it
 * directly, to see the default image and one that already exists. The helpers then work on the
 * fixture's single descriptor, and TearDown closes it.
 */
#include "sim_mtd.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board.h"
#include "bsp_abi.h"
#include "sim_fault.h"
#include "temp_root.h"

namespace {
constexpr const char* kMtd = "/dev/mtd6";

class SimMtdTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Four blocks of eight 512-byte pages, 16384 bytes in all, so offsets are easy to work out
        // by hand.
        geometry.erasesize = 4096;
        geometry.writesize = 512;
        geometry.blocks = 4;
    }
    // Kept out of SetUp so that a test can change the geometry or supply an image first. It
    // overwrites fd, so a test calling it again must close the old descriptor beforehand.
    void Prepare() {
        ASSERT_EQ(sim_mtd_setup(kMtd, geometry), 0);
        fd = bsp_open(kMtd, O_RDWR | O_SYNC);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        if (fd >= 0) bsp_close(fd);
    }
    std::vector<unsigned char> ReadAt(off_t at, size_t len) {
        std::vector<unsigned char> out(len);
        EXPECT_EQ(lseek(fd, at, SEEK_SET), at);
        EXPECT_EQ(bsp_read(fd, out.data(), len), (ssize_t)len);
        return out;
    }
    // Returns the write's own result and leaves errno as the write set it, so tests can check
    // refusals as well as successes.
    ssize_t WriteAt(off_t at, const std::vector<unsigned char>& data) {
        lseek(fd, at, SEEK_SET);
        return bsp_write(fd, data.data(), data.size());
    }
    int Erase(uint32_t start, uint32_t length) {
        erase_info_user e = {start, length};
        return bsp_ioctl(fd, MEMERASE, &e);
    }

    TempRoot root;
    sim_mtd_geometry_t geometry;
    int fd = -1;
};

TEST_F(SimMtdTest, DefaultImageIsMadeErasedOnFirstOpen) {
    fd = bsp_open(kMtd, O_RDWR);
    ASSERT_GE(fd, 0);
    mtd_info_user info;
    ASSERT_EQ(bsp_ioctl(fd, MEMGETINFO, &info), 0);
    // A default-constructed geometry, not the fixture's, because sim_mtd_setup was not called
    // here.
    sim_mtd_geometry_t def;
    EXPECT_EQ(info.type, MTD_NANDFLASH);
    EXPECT_EQ(info.erasesize, def.erasesize);
    EXPECT_EQ(info.writesize, def.writesize);
    EXPECT_EQ(info.size, def.erasesize * def.blocks);
    std::string image = root.read("/dev/mtd6.img");
    EXPECT_EQ(image.size(), info.size);
    EXPECT_EQ(image.find_first_not_of('\xFF'), std::string::npos);
}

TEST_F(SimMtdTest, PagesAreProgrammedWholeAndOnlyClearBits) {
    Prepare();
    std::vector<unsigned char> page(512, 0x0F);
    ASSERT_EQ(WriteAt(4096, page), 512);
    std::vector<unsigned char> again(512, 0xF3);
    ASSERT_EQ(WriteAt(4096, again), 512);  // without an erase: the AND of both
    // 0x0F & 0xF3 = 0x03: programming can turn a 1 into a 0, and only an erase brings the 1 back.
    EXPECT_EQ(ReadAt(4096, 512), std::vector<unsigned char>(512, 0x03));
    EXPECT_EQ(ReadAt(4096 + 512, 4)[0], 0xFF);

    errno = 0;
    EXPECT_EQ(WriteAt(100, page), -1);  // not on a page boundary
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(WriteAt(0, std::vector<unsigned char>(100, 0)), -1);  // not a whole page
    EXPECT_EQ(errno, EINVAL);
    // Offset 16384 is aligned and the data is a whole page, but it starts just past the last
    // block, hence ENOSPC and not EINVAL.
    EXPECT_EQ(WriteAt(4 * 4096, page), -1);
    EXPECT_EQ(errno, ENOSPC);

    ASSERT_EQ(Erase(4096, 4096), 0);
    EXPECT_EQ(ReadAt(4096, 512), std::vector<unsigned char>(512, 0xFF));
    EXPECT_EQ(Erase(100, 4096), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Erase(0, 5 * 4096), -1);
    EXPECT_EQ(errno, EINVAL);
    // Two page writes and one erase; the refused requests are not counted.
    EXPECT_EQ(sim_mtd_operations(kMtd), 3);
}

TEST_F(SimMtdTest, BadBlocksAnswerTheCheckAndRefuseChanges) {
    Prepare();
    sim_mtd_mark_bad(kMtd, 2, true);
    for (int block = 0; block < 4; block++) {
        int64_t at = block * 4096;
        EXPECT_EQ(bsp_ioctl(fd, MEMGETBADBLOCK, &at), block == 2 ? 1 : 0) << block;
    }
    int64_t beyond = 4 * 4096;
    EXPECT_EQ(bsp_ioctl(fd, MEMGETBADBLOCK, &beyond), -1);
    EXPECT_EQ(Erase(2 * 4096, 4096), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(WriteAt(2 * 4096, std::vector<unsigned char>(512, 0)), -1);
    EXPECT_EQ(errno, EIO);

    geometry.badblock_check = false;
    // The changed geometry takes effect through the setup in Prepare(), which also replaces fd, so
    // the old descriptor is closed first.
    bsp_close(fd);
    Prepare();
    int64_t at = 0;
    EXPECT_EQ(bsp_ioctl(fd, MEMGETBADBLOCK, &at), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST_F(SimMtdTest, PowerCutStopsEveryChangeFromTheNthOperation) {
    Prepare();
    sim_fault_reset();
    // The first argument is the operation that fails, counted from this call: two changes succeed
    // and the third does not.
    sim_fault_arm_power_cut(3, 1);
    std::vector<unsigned char> zero(512, 0);
    EXPECT_EQ(Erase(0, 4096), 0);       // 1
    EXPECT_EQ(WriteAt(0, zero), 512);   // 2
    EXPECT_EQ(WriteAt(512, zero), -1);  // 3: the power is gone
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(Erase(4096, 4096), -1);
    // Reads still work after the cut and show that the second operation landed and the third left
    // its page erased.
    EXPECT_EQ(ReadAt(0, 1)[0], 0x00);
    EXPECT_EQ(ReadAt(512, 1)[0], 0xFF);
    sim_fault_apply_power_cut();  // the flash keeps what its writes reached
    EXPECT_EQ(ReadAt(0, 1)[0], 0x00);
    EXPECT_EQ(WriteAt(512, zero), 512);

    // A write of two pages across the cut keeps the page done before it.
    sim_fault_arm_power_cut(2, 1);
    std::vector<unsigned char> two_pages(1024, 0x11);
    // The first page is operation 1 and is kept, the second is operation 2 and fails, so the
    // result is a short count of 512 rather than -1.
    EXPECT_EQ(WriteAt(1024, two_pages), 512);  // the second page met the cut
    EXPECT_EQ(ReadAt(1024 + 512, 1)[0], 0xFF);
    // The fixture does not reset the fault state, so it is switched off here before other tests
    // run.
    sim_fault_disable();
}

TEST_F(SimMtdTest, AnImageMadeElsewhereKeepsItsSize) {
    // Written before the first open, so the device finds a 393216-byte image and reports that size
    // instead of making a default one.
    root.write("/dev/mtd6.img", std::string(3 * 128 * 1024, '\xFF'));
    fd = bsp_open(kMtd, O_RDWR);
    ASSERT_GE(fd, 0);
    mtd_info_user info;
    ASSERT_EQ(bsp_ioctl(fd, MEMGETINFO, &info), 0);
    EXPECT_EQ(info.size, 3u * 128 * 1024);
}
}  // namespace
