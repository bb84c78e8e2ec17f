/*
 * Sets up the previewer and the resizer devices for continuous operation. For both, Open stores a
 * copy of the path and a descriptor, and Init, which needs that descriptor, sets the mode and
 * reads it back, sends a default configuration, then reads the full one, changes some fields and
 * writes it back. The previewer can also walk through the driver's modules and load noise filter
 * and gamma values from text files, which the prev_read functions parse and the prev_check
 * functions test before the driver gets them. Open, Close, Init and the readers return 1 for
 * success and 0 for failure.
 */
#include "previewer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board.h"
#include "dr_log.h"

namespace {

// Repeats a request that a signal interrupted, so callers see only its real outcome; after -1,
// errno holds the cause.
int xioctl(int fd, unsigned long request, void* arg) {
    int rc;
    do {
        rc = bsp_ioctl(fd, request, arg);
    } while (rc == -1 && errno == EINTR);
    return rc;
}

// The path is copied before the old name is freed, so a null path leaves the old name in place. A
// descriptor that is already open is kept and only the name changes; Close must come first to
// switch devices. When opening fails, the new name stays and the next Open tries again.
int open_device(const char* path, char** name, int* fd) {
    char* copy = path ? strdup(path) : nullptr;
    if (!copy) {
        LOG_E("failed to strdup(%s)\n", path ? path : "");
        return 0;
    }
    free(*name);
    *name = copy;
    if (*fd < 0) {
        *fd = bsp_open(*name, O_RDWR);
        if (*fd < 0) {
            LOG_E("Cannot open '%s': %d, %s\n", *name, errno, strerror(errno));
            return 0;
        }
    }
    return 1;
}

// Stores `v` in a field of `bits` whose accepted maximum is `max`; larger values become all
// ones, which the checks refuse.
template <typename T>
void store(T* field, unsigned long v, unsigned long max) {
    *field = v > max ? (T) ~(T)0 : (T)v;
}

}  // namespace

// ---- tuning files ---------------------------------------------------------------------------

int prev_read_nf(const char* path, prev_nf* nf) {
    // All ones stands for "not read". A key that is absent or malformed stays that way, so
    // prev_check_nf refuses a file that lacks one of the values it tests.
    memset(nf, 0xFF, sizeof *nf);
    FILE* f = bsp_fopen(path, "r");
    if (!f) return 0;
    char line[256];
    // Keys must start in the first column, but the blanks around = are optional, since a space in
    // a scanf format also matches none. A negative number wraps to a huge unsigned one, which
    // store turns into all ones: "en = -1" ends up refused.
    while (fgets(line, sizeof line, f)) {
        unsigned v[8];
        if (strncmp(line, "en", 2) == 0) {
            if (sscanf(line, "en = %u", &v[0]) == 1) store(&nf->en, v[0], 1);
        } else if (strncmp(line, "spread_val", 10) == 0) {
            if (sscanf(line, "spread_val = %u", &v[0]) == 1) store(&nf->spread_val, v[0], 31);
        } else if (strncmp(line, "gr_sample_meth", 14) == 0) {
            if (sscanf(line, "gr_sample_meth = %u", &v[0]) == 1) nf->gr_sample_meth = v[0];
        } else if (strncmp(line, "shft_val", 8) == 0) {
            if (sscanf(line, "shft_val = %u", &v[0]) == 1) store(&nf->shft_val, v[0], 3);
        } else if (strncmp(line, "apply_lsc_gain", 14) == 0) {
            if (sscanf(line, "apply_lsc_gain = %u", &v[0]) == 1) store(&nf->apply_lsc_gain, v[0], 1);
        } else if (strncmp(line, "edge_det_min_thr", 16) == 0) {
            if (sscanf(line, "edge_det_min_thr = %u", &v[0]) == 1) store(&nf->edge_det_min_thr, v[0], 2047);
        } else if (strncmp(line, "edge_det_max_thr", 16) == 0) {
            if (sscanf(line, "edge_det_max_thr = %u", &v[0]) == 1) store(&nf->edge_det_max_thr, v[0], 2047);
        } else if (strncmp(line, "thr", 3) == 0) {
            int n = sscanf(line, "thr = %u, %u, %u, %u, %u, %u, %u, %u", &v[0], &v[1], &v[2], &v[3], &v[4],
                           &v[5], &v[6], &v[7]);
            // A list of two numbers sets entries 0 and 1 only; the others stay all ones and fail
            // the check. Without a match n is 0 or negative and nothing is stored.
            for (int i = 0; i < n && i < 8; ++i) store(&nf->thr[i], v[i], 1023);
        } else if (strncmp(line, "str", 3) == 0) {
            int n = sscanf(line, "str = %u, %u, %u, %u, %u, %u, %u, %u", &v[0], &v[1], &v[2], &v[3], &v[4],
                           &v[5], &v[6], &v[7]);
            for (int i = 0; i < n && i < 8; ++i) store(&nf->str[i], v[i], 31);
        }
    }
    fclose(f);
    return 1;
}

// These limits repeat the ones prev_read_nf passes to store, so the two have to change together.
bool prev_check_nf(const prev_nf& nf) {
    if (nf.en > 1 || nf.shft_val > 3 || nf.spread_val > 31 || nf.apply_lsc_gain > 1) return false;
    for (uint16_t t : nf.thr)
        if (t > 1023) return false;
    for (uint8_t s : nf.str)
        if (s > 31) return false;
    return nf.edge_det_min_thr <= 2047 && nf.edge_det_max_thr <= 2047;
}

int prev_read_gamma(const char* path, prev_gamma* gamma, ipipe_gamma_entry* red, ipipe_gamma_entry* blue,
                    ipipe_gamma_entry* green) {
    memset(gamma, 0xFF, sizeof *gamma);
    gamma->table_r = gamma->table_b = gamma->table_g = nullptr;
    FILE* f = bsp_fopen(path, "r");
    if (!f) return 0;
    char line[256];
    int entries = 0;
    int64_t sum = 0;
    while (fgets(line, sizeof line, f)) {
        unsigned v;
        if (strncmp(line, "bypass_r", 8) == 0) {
            if (sscanf(line, "bypass_r = %u", &v) == 1) store(&gamma->bypass_r, v, 1);
        } else if (strncmp(line, "bypass_g", 8) == 0) {
            if (sscanf(line, "bypass_g = %u", &v) == 1) store(&gamma->bypass_g, v, 1);
        } else if (strncmp(line, "bypass_b", 8) == 0) {
            if (sscanf(line, "bypass_b = %u", &v) == 1) store(&gamma->bypass_b, v, 1);
        } else if (strncmp(line, "tbl_sel", 7) == 0) {
            if (sscanf(line, "tbl_sel = %u", &v) == 1) gamma->tbl_sel = v;
        } else if (strncmp(line, "tbl_size", 8) == 0) {
            if (sscanf(line, "tbl_size = %u", &v) == 1) gamma->tbl_size = v;
        } else if (entries < PREV_GAMMA_MAX_ENTRIES) {
            long n;
            char* end;
            errno = 0;
            n = strtol(line, &end, 10);
            // Blank lines and text that does not start with a number are skipped without using up
            // an entry.
            if (end == line || errno != 0) continue;
            ipipe_gamma_entry e;
            // Out of the 16-bit fields: the check refuses them instead of a wrapped value.
            e.slope = n > 32767 || n < -32768 ? (int16_t)32767 : (int16_t)n;
            e.offset = sum > 65535 || sum < 0 ? (uint16_t)65535 : (uint16_t)sum;
            red[entries] = blue[entries] = green[entries] = e;
            entries++;
            sum += n;
        }
    }
    fclose(f);
    // The tables are attached only for tbl_sel 0; otherwise the pointers stay null, and
    // prev_check_gamma does not look at them.
    if (gamma->tbl_sel == 0) {
        gamma->table_r = red;
        gamma->table_b = blue;
        gamma->table_g = green;
    }
    return 1;
}

namespace {
bool check_table(const ipipe_gamma_entry* table, int count, const char* colour) {
    if (!table) {
        LOG_E("table is NULL\n");
        return false;
    }
    for (int i = 0; i < count; ++i) {
        // A negative slope passes, so the curve may fall. A sum that left the range 0 to 65535 was
        // stored as 65535 and is caught here.
        if (table[i].slope > 1023 || table[i].offset > 1023) {
            LOG_E("table[%d].slope is 0x%x\n", i, (unsigned)(uint16_t)table[i].slope);
            LOG_E("table[%d].offset is 0x%x\n", i, (unsigned)table[i].offset);
            LOG_E("GAMMA %s - table entry invalid\n", colour);
            return false;
        }
    }
    return true;
}
}  // namespace

bool prev_check_gamma(const prev_gamma& g) {
    if (g.bypass_r > 1 || g.bypass_b > 1 || g.bypass_g > 1) return false;
    if (g.tbl_sel != 0) return true;
    // tbl_size is an index into this list: 2 means 256 entries for each colour that is not
    // bypassed.
    static const int kSizes[4] = {64, 128, 256, 512};
    int count = g.tbl_size < 4 ? kSizes[g.tbl_size] : 0;
    if (!g.bypass_r && !check_table(g.table_r, count, "R")) return false;
    if (!g.bypass_b && !check_table(g.table_b, count, "B")) return false;
    if (!g.bypass_g && !check_table(g.table_g, count, "G")) return false;
    return true;
}

// ---- previewer ------------------------------------------------------------------------------

CTiPreviewer::CTiPreviewer() : mFd(-1), mDevName(nullptr) {}

CTiPreviewer::~CTiPreviewer() {
    Close();
    free(mDevName);
}

int CTiPreviewer::Open(const char* path) {
    return open_device(path, &mDevName, &mFd);
}

int CTiPreviewer::Close() {
    // Together with the reset of mFd this lets Close run twice, and a later Open opens the device
    // again.
    if (mFd >= 0) bsp_close(mFd);
    mFd = -1;
    return 1;
}

// The request passes through unsigned because a code with the top bit set is negative as an int:
// 0xC0000001 widened directly to a 64-bit unsigned long would become 0xFFFFFFFFC0000001. EBADF
// gives the caller an errno here too, as a failed request does.
bool CTiPreviewer::OnIoctl(int request, void* arg) {
    if (mFd < 0) {
        errno = EBADF;
        return false;
    }
    return xioctl(mFd, (unsigned long)(unsigned)request, arg) == 0;
}

// With setModules 0 the work ends after the default configuration. A step that fails returns 0 at
// once and does not undo the earlier ones.
int CTiPreviewer::Init(int setModules) {
    if (mFd < 0) {
        LOG_E("Cannot open previewer device \n");
        return 0;
    }
    uint32_t mode = IMP_MODE_CONTINUOUS;
    if (xioctl(mFd, PREV_S_OPER_MODE, &mode) < 0) {
        LOG_E("Can't set operation mode in previewer (%s)\n", strerror(errno));
        return 0;
    }
    // Overwritten before reading back, so the comparison below sees the driver's answer and not
    // the value just sent.
    mode = 0xFFFFFFFF;
    if (xioctl(mFd, PREV_G_OPER_MODE, &mode) < 0) {
        LOG_E("Can't get operation mode from previewer (%s)\n", strerror(errno));
        return 0;
    }
    if (mode != IMP_MODE_CONTINUOUS) {
        LOG_E("failed to set mode to continuous in previewer\n");
        return 0;
    }
    prev_channel_config chan{};
    chan.oper_mode = IMP_MODE_CONTINUOUS;
    if (xioctl(mFd, PREV_S_CONFIG, &chan) < 0) {
        LOG_E("Error in setting default previewer configuration (%s)\n", strerror(errno));
        return 0;
    }
    if (!setModules) return 1;

    // The driver fills this block with its current settings; four words are replaced and the rest
    // goes back as it was read.
    uint32_t cont[PREV_CONT_CONFIG_SIZE / 4] = {};
    chan.len = PREV_CONT_CONFIG_SIZE;
    chan.config = cont;
    if (xioctl(mFd, PREV_G_CONFIG, &chan) < 0) {
        LOG_E("Error in setting default previewer configuration (%s)\n", strerror(errno));
        return 0;
    }
    for (int i = 0; i < 4; ++i) cont[9 + i] = (uint32_t)i;  // the words at 36, 40, 44 and 48
    if (xioctl(mFd, PREV_S_CONFIG, &chan) < 0) {
        LOG_E("Error in setting default previewer configuration (%s)\n", strerror(errno));
        return 0;
    }

    // Declared outside the branches that fill them, because param.param still points to them when
    // PREV_S_PARAM is sent.
    prev_nf nf;
    prev_gamma gamma;
    ipipe_gamma_entry* red = mGammaRed;  // the driver copies them during the request
    ipipe_gamma_entry* blue = mGammaBlue;
    ipipe_gamma_entry* green = mGammaGreen;
    // The index rises until the driver refuses it, which is the normal end of the loop. A module
    // without a tuning file, or whose file fails its check, is still sent, with length 0 and a
    // null pointer.
    for (uint16_t index = 0;; ++index) {
        prev_cap cap{};
        cap.index = index;
        if (xioctl(mFd, PREV_ENUM_CAP, &cap) < 0) break;
        prev_module_param param{};
        memcpy(param.version, cap.version, sizeof param.version);
        param.version[sizeof param.version - 1] = 0;
        param.module_id = cap.module_id;
        if (cap.module_id == PREV_NF1 || cap.module_id == PREV_NF2) {
            const char* file = cap.module_id == PREV_NF1 ? "/mnt/mmc0/nf1.cfg" : "/mnt/mmc0/nf2.cfg";
            if (prev_read_nf(file, &nf) && prev_check_nf(nf)) {
                param.len = sizeof nf;
                param.param = &nf;
            }
        } else if (cap.module_id == PREV_GAMMA) {
            // prev_read_gamma writes only as many entries as the file holds; clearing first makes
            // the rest 0 and removes values of an earlier Init.
            memset(mGammaRed, 0, sizeof mGammaRed);
            memset(mGammaBlue, 0, sizeof mGammaBlue);
            memset(mGammaGreen, 0, sizeof mGammaGreen);
            if (prev_read_gamma("/mnt/mmc0/gamma.cfg", &gamma, red, blue, green) && prev_check_gamma(gamma)) {
                param.len = sizeof gamma;
                param.param = &gamma;
            }
        }
        if (xioctl(mFd, PREV_S_PARAM, &param) < 0) {
            cap.module_name[sizeof cap.module_name - 1] = 0;
            LOG_E("Error in Setting %s params from driver\n", cap.module_name);
            return 0;
        }
    }
    return 1;
}

// ---- resizer --------------------------------------------------------------------------------

CTiResiser::CTiResiser() : mFd(-1), mDevName(nullptr) {}

CTiResiser::~CTiResiser() {
    Close();
    free(mDevName);
}

int CTiResiser::Open(const char* path) {
    return open_device(path, &mDevName, &mFd);
}

int CTiResiser::Close() {
    if (mFd >= 0) bsp_close(mFd);
    mFd = -1;
    return 1;
}

// rszWidth and rszHeight become the size of the resizer's second output. The display size is not
// set anywhere; it only enters the words at 104 and 108.
int CTiResiser::Init(int displayWidth, int displayHeight, int rszWidth, int rszHeight) {
    LOG_T("DisplayWidth(%d), DisplayHeight(%d), RszWidth(%d), RszHeight(%d)\n", displayWidth, displayHeight,
          rszWidth, rszHeight);
    if (mFd < 0) {
        LOG_E("device is not opened(%s)\n", mDevName ? mDevName : "");
        return 0;
    }
    uint32_t mode = IMP_MODE_CONTINUOUS;
    if (bsp_ioctl(mFd, RSZ_S_OPER_MODE, &mode) < 0) {
        LOG_E("Can't set operation mode (%s)\n", strerror(errno));
        return 0;
    }
    mode = 0xFFFFFFFF;
    if (bsp_ioctl(mFd, RSZ_G_OPER_MODE, &mode) < 0) {
        LOG_E("Can't get operation mode (%s)\n", strerror(errno));
        return 0;
    }
    if (mode != IMP_MODE_CONTINUOUS) {
        LOG_E("Failed to set mode to continuous in resizer\n");
        return 0;
    }
    rsz_channel_config chan{};
    chan.oper_mode = IMP_MODE_CONTINUOUS;
    chan.chain = 1;
    if (bsp_ioctl(mFd, RSZ_S_CONFIG, &chan) < 0) {
        LOG_E("Error in setting default configuration in resizer (%s)\n", strerror(errno));
        return 0;
    }
    uint8_t cfg[RSZ_CONT_CONFIG_SIZE] = {};
    chan.len = RSZ_CONT_CONFIG_SIZE;
    chan.config = cfg;
    if (bsp_ioctl(mFd, RSZ_G_CONFIG, &chan) < 0) {
        LOG_E("Error in getting channel configuration from resizer (%s)\n", strerror(errno));
        return 0;
    }
    // The fields are addressed by byte offset in a byte array; memcpy stores a 32-bit word there
    // in native byte order without relying on alignment.
    auto put32 = [&cfg](int at, uint32_t v) { memcpy(cfg + at, &v, 4); };
    cfg[0] = 1;
    cfg[44] = 1;
    put32(48, 9);
    put32(RSZ_CONT_OUT2_WIDTH, (uint32_t)rszWidth);
    put32(RSZ_CONT_OUT2_HEIGHT, (uint32_t)rszHeight);
    put32(72, 1);
    put32(76, 1);
    cfg[80] = 32;
    cfg[81] = 32;
    put32(84, 1);
    put32(88, 1);
    cfg[92] = 32;
    cfg[93] = 32;
    put32(96, 7);
    put32(100, 7);
    // Computed from the difference of the two picture areas, in 64 bits and signed, since the
    // output may be the larger one. For a 1920x1080 display and a 640x480 output, d is 2073600 -
    // 307200 = 1766400; the word at 104 gets 883200 and the word at 108 gets 1766400 - 441600 =
    // 1324800.
    int64_t d = (int64_t)displayWidth * displayHeight - (int64_t)rszWidth * rszHeight;
    uint32_t w104 = (uint32_t)(int32_t)(d / 2);
    put32(104, w104);
    put32(108, (uint32_t)d - w104 / 2);
    LOG_I("vertical filter (%d, %d), intensity (%d, %d)\n", 1, 1, 32, 32);
    LOG_I("horizontal filter (%d, %d), intensity (%d, %d)\n", 1, 1, 32, 32);
    chan.chain = 1;
    if (bsp_ioctl(mFd, RSZ_S_CONFIG, &chan) < 0) {
        LOG_E("Error in setting resizer configuration (%s)\n", strerror(errno));
        return 0;
    }
    LOG_I("RESIZER INITIALIZED\n");
    return 1;
}
