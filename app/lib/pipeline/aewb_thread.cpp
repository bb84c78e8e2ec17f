/*
 * Each play step reads a buffer's physical address from the statistics driver, finds the matching
 * mapped buffer, lets zr2A_runAlg turn it into mStatus and has aewbApplyPrm pass on the blocks
 * flagged as changed. Open must come before Init, which allocates the buffers and sets the window
 * grid; Prepare then starts the thread, and Play and Stop command it. Since the read can block,
 * Stop wakes the thread with a signal. If Stop gives up, mAbandoned and mUse keep a thread that
 * leaves its read late from starting on a frame.
 */
#include "aewb_thread.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "board.h"
#include "cmem.h"
#include "dr_log.h"

namespace {
// Also passed to CMEM_free, so allocation and release agree. The memory is non-cached, so the CPU
// sees what the engine wrote without cache maintenance.
const CMEM_AllocParams kStatsAlloc{CMEM_HEAP, CMEM_NONCACHED, 64};

// Sent to the statistics thread to end its blocking read: the handler does nothing, and
// without SA_RESTART the read returns EINTR.
int wake_signal() {
    // A function rather than a constant, because SIGRTMIN may only be known at run time.
    return SIGRTMIN + 4;
}
void on_wake_signal(int) {}
std::once_flag g_wake_once;
void install_wake_signal() {
    // A signal handler belongs to the whole process, so one installation serves every CAewb
    // object.
    std::call_once(g_wake_once, [] {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_wake_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        sigaction(wake_signal(), &sa, nullptr);
    });
}

constexpr int kWakeEveryMs = 20;
std::atomic<int> g_stop_wait_ms{1000};
}  // namespace

void CAewb::SetStopWaitMs(int ms) {
    g_stop_wait_ms = ms;
}

CAewb::CAewb()
    : mFd(-1),
      mDevName(nullptr),
      mSensor(nullptr),
      mIpipe(nullptr),
      mAewConfig{},
      mBufPhys{},
      mStatus{},
      mPhys(0),
      mVirt(nullptr) {}

CAewb::~CAewb() {
    // Terminate follows only a stop that the thread answered.
    if (IsRunThread() && Stop() == 0) Terminate();
    free(mDevName);
    if (mFd >= 0) bsp_close(mFd);
    DeInit();
}

// Returns 1 for success and 0 for failure, as Init does, whereas Prepare and Stop return 0 for
// success. An open descriptor is kept even if path differs; only the stored name changes.
int CAewb::Open(const char* path) {
    char* copy = path ? strdup(path) : nullptr;
    if (!copy) {
        LOG_E("failed to strdup(%s)\n", path ? path : "");
        return 0;
    }
    free(mDevName);
    mDevName = copy;
    if (mFd < 0) {
        mFd = bsp_open(mDevName, O_RDWR);
        if (mFd < 0) {
            LOG_E("failed to open(%s)\n", mDevName);
            return 0;
        }
    }
    return 1;
}

int CAewb::Close() {
    free(mDevName);
    mDevName = nullptr;
    if (mFd >= 0) bsp_close(mFd);
    mFd = -1;
    return 1;
}

int CAewb::Init(int width, int height, unsigned long long standard, IxIoctl* sensor, IxIoctl* ipipe) {
    mSensor = sensor;
    mIpipe = ipipe;
    LOG_I("[%04d] %s(%d, %d, 0x%llx, %p, %p)\n", __LINE__, "Init", width, height, standard, (void*)sensor,
          (void*)ipipe);
    int frameW, frameH;
    unsigned pixelCnt;
    int sensorMode;
    // The grid depends on standard alone; width and height are only logged.
    if (standard == 0x0800000000000000ull) {
        frameW = 896, frameH = 672, pixelCnt = 65, sensorMode = 12;
    } else if (standard == 0x1000000000000000ull) {
        frameW = 1792, frameH = 1344, pixelCnt = 70, sensorMode = 11;
    } else {
        frameW = 1920, frameH = 1088, pixelCnt = 60, sensorMode = 8;
    }
    LOG_I("std(0x%llx), pixelCntWin(%d), sensorMode(%d)\n", standard, (int)pixelCnt, sensorMode);

    aew_configuration& c = mAewConfig;
    c = aew_configuration{};
    c.alaw_enable = 0;
    c.out_format = 2;
    c.sum_shift = 0;
    c.saturation_limit = 600;
    c.med_filt_enable = 0;
    c.med_filt_thr = 0;
    c.hz_start = 32;
    c.vt_start = 32;
    c.hz_cnt = 16;
    c.vt_cnt = 32;
    // The mask rounds down to an even size, so the grid stays inside the frame. For 1920x1088 the
    // windows are (1920 - 64) / 16 = 116 by (1088 - 64) / 32 = 32; for 896x672 they are 52 by 19,
    // and 19 becomes 18.
    c.win_width = (uint32_t)((frameW - 2 * (int)c.hz_start) / (int)c.hz_cnt) & ~1u;
    c.win_height = (uint32_t)((frameH - 2 * (int)c.vt_start) / (int)c.vt_cnt) & ~1u;
    c.hz_line_incr = sensorMode == 12 ? 4 : 8;
    c.vt_line_incr = sensorMode == 12 ? 4 : 8;
    c.blk_win_height = 2;
    c.blk_vt_start = 0;

    // A second Init reuses the buffer; DeInit releases it.
    if (!mVirt) {
        mVirt = CMEM_alloc(AEWB_STATS_ALLOC, &kStatsAlloc);
        if (!mVirt) {
            LOG_E("Aewb continous memory alloc fail.\n");
            return 0;
        }
    }
    memset(mVirt, 0, 4);
    mPhys = CMEM_getPhys(mVirt);
    LOG_I(" AEWB buffer addr , Virt[%p], Phys[%p]\n\r", mVirt, (void*)mPhys);
    for (int i = 0; i < AEW_BUFFERS; ++i) {
        // OnPlayStep compares the address from the driver with these to find out which buffer is
        // complete.
        mBufPhys[i] = mPhys + (unsigned long)i * AEW_BUFFER_STRIDE;
        LOG_I("aewb buf created %p\n", (void*)mBufPhys[i]);
    }
    c.buf_phys = (uint32_t)mPhys;

    // A result of 0 or more is taken as the buffer size. Without an open descriptor Init fails
    // here.
    int size = mFd >= 0 ? bsp_ioctl(mFd, AEW_S_PARAM, &mAewConfig) : -1;
    if (size < 0) {
        LOG_E("Failed to set aewb param (%s)\n", strerror(errno));
        return 0;
    }
    LOG_I(" AEWB buf size : 0x%x\n", size);
    // The algorithm must get the same grid as the engine, with the vertical count first.
    if (zr2A_initAlg((int)c.vt_cnt, (int)c.hz_cnt, pixelCnt, sensorMode) < 0) {
        LOG_E("zr2A init error.\n");
        return 0;
    }
    return 1;
}

int CAewb::DeInit() {
    if (mVirt) CMEM_free(mVirt, &kStatsAlloc);
    mVirt = nullptr;
    mPhys = 0;
    return 1;
}

int CAewb::Prepare() {
    // Must come before the first pthread_kill: the default action of a real-time signal ends the
    // process.
    install_wake_signal();
    if (Execute("AEWB") != 0) {
        LOG_E("error : failed to %s()\n", "Prepare");
        return -1;
    }
    return 0;
}

int CAewb::Play() {
    CallCommand(THREAD_CMD_PLAY);
    return 0;
}

int CAewb::Stop() {
    if (mStuck) return -1;
    if (!IsRunThread()) return 0;
    CAutoLock hold(&m_lock);
    // Tested again under the lock, as the thread may have ended since the first test.
    if (!IsRunThread() || m_exit) return 0;
    // Noted before the command is posted and under the lock, so a changed count means that the
    // thread has answered.
    unsigned seen = m_answers;
    m_command = THREAD_CMD_STOP;
    m_argument = 0;
    // The read may be entered just after a signal: wake it again until the stop is taken.
    int limit = g_stop_wait_ms.load();
    // With the default of 1000 ms this makes up to 50 rounds of 20 ms. waited counts rounds, not
    // measured time, so a wait that ends early still adds 20.
    for (int waited = 0; m_answers == seen; waited += kWakeEveryMs) {
        if (waited >= limit) {
            LOG_E("AEWB thread does not stop (statistics read blocked %d ms), left behind\n", waited);
            // The pipeline hands the engine and the sensor to the next exposure loop and closes
            // its devices, except those a frame being applied right now still uses.
            // Tried in short steps rather than with a timed lock, which ThreadSanitizer cannot follow.
            std::unique_lock<std::timed_mutex> use(mUse, std::defer_lock);
            bool inRequest = true;
            // OnPlayStep holds mUse while it handles a frame, so getting the lock shows that the
            // thread is not in a device request. There are 40 tries with 5 ms sleeps, about 200 ms
            // in all.
            for (int tried = 0; tried < 200 && inRequest; tried += 5) {
                if (use.try_lock())
                    inRequest = false;
                else
                    usleep(5000);
            }
            if (!inRequest) {
                // Out of the driver on the last tick, it may be waiting for this lock to answer.
                m_lock.TimedWait(kWakeEveryMs);
                if (m_answers != seen) return 0;
            } else {
                LOG_E("AEWB thread busy in a device request\n");
            }
            // If mUse was obtained, it is still held here, so a thread coming out of its read
            // waits for it and then sees the flag. If not, the thread finishes the frame it is
            // applying and sees the flag at its next step.
            mAbandoned = true;
            mStuck = true;
            // Nobody joins it: it frees itself should its read ever return.
            pthread_detach(m_thread);
            // Still inside a request: the sensor and the image pipe it uses must stay as they are.
            return inRequest ? -2 : -1;
        }
        pthread_kill(m_thread, wake_signal());
        // The wait releases m_lock, without which the thread could not post its answer.
        m_lock.TimedWait(kWakeEveryMs);
    }
    return 0;
}

int CAewb::CleanUp() {
    // Stop has already detached a stuck thread, so it must not be joined.
    if (mStuck) return -1;
    Terminate();
    return 0;
}

int CAewb::OnPlayStart() {
    if (bsp_ioctl(mFd, AEW_ENABLE, nullptr) < 0) {
        LOG_E("Failed to set aewb enable (%s)\n", strerror(errno));
        return -1;
    }
    return 0;
}

int CAewb::OnPlayStop() {
    if (mAbandoned) {
        // Left behind by a stop: the engine is another loop's now; leave the idle loop as well.
        CAutoLock hold(&m_lock);
        m_command = THREAD_CMD_TERMINATE;
        return 0;
    }
    if (bsp_ioctl(mFd, AEW_DISABLE, nullptr) < 0) {
        LOG_E("Failed to set aewb disable (%s)\n", strerror(errno));
        return -1;
    }
    return 0;
}

int CAewb::OnPlayStep() {
    // Keeps an abandoned thread from entering the read again; the test under mUse below settles a
    // race with Stop.
    if (mAbandoned) return 0;
    uint32_t phys = 0;
    ssize_t n = mFd >= 0 ? bsp_read(mFd, &phys, 4) : -1;
    // Saved at once, since taking the lock could change errno.
    int e = errno;
    // Taken only after the read. Held across it, the lock would make a blocked read look to Stop
    // like a device request.
    std::lock_guard<std::timed_mutex> use(mUse);
    if (mAbandoned) return 0;  // the read outlasted a stop that gave up on it
    if (n != 4) {
        if (n < 0 && e == EINTR) return 0;  // woken to take a stop
        LOG_E("rSize (%d)\n", (int)n);
        LOG_E("Aewb file read error (%d, %s)\n", e, strerror(e));
        // Slows the loop down while reads keep failing. mUse stays held meanwhile, and the roughly
        // 200 ms that Stop keeps trying is longer than this pause.
        usleep(100 * 1000);
        return 0;
    }
    // Buffer i lies at the same multiple of AEW_BUFFER_STRIDE in both address spaces. An address
    // that matches none is ignored and the frame is skipped.
    for (int i = 0; i < AEW_BUFFERS; ++i) {
        if (mVirt && phys == (uint32_t)mBufPhys[i]) {
            zr2A_runAlg(static_cast<char*>(mVirt) + i * AEW_BUFFER_STRIDE, &mStatus, 3);
            // The result is not used: a refused setting is logged and the loop carries on with the
            // next frame.
            aewbApplyPrm(&mStatus);
            break;
        }
    }
    return 0;
}

// Splits a fixed-point value with 9 fraction bits: 768 gives integer 1 and decimal 256, which is
// 1.5. Only 4 integer bits are kept, so 8192 wraps to 0.
void CAewb::U13Q9(int value, ipipe_float_u16* out) {
    out->integer = (uint16_t)((value >> 9) & 0xF);
    out->decimal = (uint16_t)(value & 0x1FF);
}

// Splits a signed value with 8 fraction bits. For -128 the shift gives -1, stored as 15, and
// decimal is 128, so the driver reads -1 + 0.5 = -0.5.
void CAewb::S12Q8(int value, ipipe_float_s16* out) {
    out->integer = (int16_t)((value >> 8) & 0xF);  // the driver reads it as 4-bit two's complement
    out->decimal = (uint16_t)(value & 0xFF);
}

bool CAewb::SetModule(int module, void* block, uint16_t length) {
    prev_module_param p{};
    snprintf(p.version, sizeof p.version, "5.1");
    p.len = length;
    p.module_id = (uint16_t)module;
    p.param = block;
    return mIpipe->OnIoctl((int)PREV_S_PARAM_RT, &p);
}

bool CAewb::GetModule(int module, void* block, uint16_t length) {
    prev_module_param p{};
    snprintf(p.version, sizeof p.version, "5.1");
    p.len = length;
    p.module_id = (uint16_t)module;
    p.param = block;
    return mIpipe->OnIoctl((int)PREV_G_PARAM_RT, &p);
}

// Blocks go out in a fixed order, and the first failure ends the call: what was already sent stays
// in force and the rest of this frame's changes are not sent.
int CAewb::aewbApplyPrm(AEWB_AewbStatus* s) {
    const uint32_t up = s->up;
    if ((up & ZR2A_UP_SENSOR) && mSensor) {
        v4l2_control ctrl{};
        ctrl.id = V4L2_CID_GAIN;
        ctrl.value = (int32_t)s->sGain;
        if (!mSensor->OnIoctl((int)VIDIOC_S_CTRL, &ctrl)) {
            LOG_E("Fail to set sensor analog gain.. (%d,%s)\n", errno, strerror(errno));
            return -1;
        }
        ctrl.id = V4L2_CID_EXPOSURE;
        // Only the low 16 bits are sent, so 70000 would arrive as 4464.
        ctrl.value = (int32_t)(s->ex & 0xFFFF);
        if (!mSensor->OnIoctl((int)VIDIOC_S_CTRL, &ctrl)) {
            LOG_E("Fail to set sensor shutter.. (%d,%s)\n", errno, strerror(errno));
            return -1;
        }
    }
    const uint32_t ipipeBits = ZR2A_UP_WB | ZR2A_UP_MATRIX | ZR2A_UP_EDGE | ZR2A_UP_CONTRAST |
                               ZR2A_UP_BRIGHTNESS | ZR2A_UP_NF1 | ZR2A_UP_NF2;
    // Lets a sensor-only update succeed without an image pipe. A missing sensor is passed over
    // silently, but a missing pipe is an error once one of these bits is set.
    if (!(up & ipipeBits)) return 0;
    if (!mIpipe) {
        LOG_E("[%04d] %s()\n", __LINE__, "aewbApplyPrm");
        return -1;
    }
    if (up & ZR2A_UP_WB) {
        prev_wb wb{};
        U13Q9((int)s->gR, &wb.gain_r);
        U13Q9((int)s->gGr, &wb.gain_gr);
        U13Q9((int)s->gGb, &wb.gain_gb);
        U13Q9((int)s->gB, &wb.gain_b);
        if (!SetModule(PREV_WB, &wb, sizeof wb)) {
            LOG_E("Fail to set white balance gain.. (%d,%s)\n", errno, strerror(errno));
            return -1;
        }
    }
    if (up & ZR2A_UP_MATRIX) {
        // The coefficients come from these two global tables, not from the status passed in.
        const int32_t* matrices[2] = {Zuro_rgb_rgb1, Zuro_rgb_rgb2};
        for (int m = 0; m < 2; ++m) {
            prev_rgb2rgb rgb{};
            for (int i = 0; i < 9; ++i) S12Q8(matrices[m][i], &rgb.coef[i]);
            // Relies on the second matrix's module id directly following the first.
            if (!SetModule(PREV_RGB2RGB_1 + m, &rgb, sizeof rgb)) {
                if (m == 0)
                    LOG_E("Fail to set rgb2rgb1.. (%d,%s)\n", errno, strerror(errno));
                else
                    LOG_E("Fail to set rgb2rgb2.. (%d,%s)\n", errno, strerror(errno));
                return -1;
            }
        }
    }
    if (up & ZR2A_UP_EDGE) {
        // The block carries only a pointer to the table; being static, the table outlives the
        // call.
        static int16_t table[PREV_YEE_TABLE_SIZE];  // all 0
        prev_yee yee{};
        yee.en = 1;
        yee.en_halo_red = 1;
        yee.merge_meth = 1;
        yee.hpf_shft = 6;
        const uint16_t coef[9] = {48, 12, 1014, 12, 0, 1018, 1014, 1018, 1022};
        memcpy(yee.hpf_coef, coef, sizeof coef);
        yee.yee_thr = 16;
        yee.es_gain = 92;
        yee.es_thr1 = 150;
        yee.es_thr2 = 50;
        yee.es_gain_grad = 64;
        yee.es_ofst_grad = 40;
        yee.table = table;
        if (!SetModule(PREV_YEE, &yee, sizeof yee)) {
            LOG_E("Fail to set Edge enhancement.. (%d,%s)\n", errno, strerror(errno));
            return -1;
        }
    }
    // Both values share one block, so a change in either sends both.
    if (up & (ZR2A_UP_CONTRAST | ZR2A_UP_BRIGHTNESS)) {
        prev_lum_adj lum{(uint8_t)s->brig, (uint8_t)s->cont};
        if (!SetModule(PREV_LUM_ADJ, &lum, sizeof lum)) {
            LOG_E("Fail to set brightness/contrast adjustment.. (%d,%s)\n", errno, strerror(errno));
            return -1;
        }
    }
    struct Nf {
        uint32_t bit;
        int module;
        uint32_t value;
        const char* name;
    };
    const Nf filters[2] = {{ZR2A_UP_NF2, PREV_NF2, s->nf2, "NF2"}, {ZR2A_UP_NF1, PREV_NF1, s->nf1, "NF1"}};
    for (const Nf& f : filters) {
        if (!(up & f.bit)) continue;
        prev_nf nf{};
        // The current settings are read first so that only en changes and the other fields go back
        // as the driver reported them.
        if (!GetModule(f.module, &nf, sizeof nf)) {
            LOG_E("Fail to get %s.. (%d,%s)\n", f.name, errno, strerror(errno));
            return -1;
        }
        nf.en = (uint8_t)f.value;
        LOG_I("Configure Noise Filter %d : %d\n", f.module == PREV_NF1 ? 1 : 2, (int)nf.en);
        if (!SetModule(f.module, &nf, sizeof nf)) {
            LOG_E("Fail to set %s.. (%d,%s)\n", f.name, errno, strerror(errno));
            return -1;
        }
    }
    return 0;
}

void CAewb::PrintAewStatus(AEWB_AewbStatus* s) {
    printf(
        "ex(%u),a(%u),sGain(%u),iGain(%u),gR(%u),gGr(%u),gGb(%u),gB(%u),cTemp(%u),cont(%u),brig(%u),wbOffR(%"
        "u),"
        "wbOffB(%u),dcSub(%u),otf(%u),nf1(%u),nf2(%u),up(%x)\n",
        s->ex, s->a, s->sGain, s->iGain, s->gR, s->gGr, s->gGb, s->gB, s->cTemp, s->cont, s->brig, s->wbOffR,
        s->wbOffB, s->dcSub, s->otf, s->nf1, s->nf2, s->up);
}
