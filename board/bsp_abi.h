// Request numbers and argument records of the board's drivers (message device, media queue,
// MTD flash, LED controller), shared by the code that uses them and by their simulated devices.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- message device "/dev/kv_msg" -------------------------------------------------------------
// Binds the endpoint; the id is passed as the argument value, not as a pointer.
constexpr unsigned long IOCTL_KV_MSG_SET_ID = 0xC0044400UL;
constexpr int KV_MSG_MAX_FRAME = 4096;  // whole frame, header included
constexpr int KV_MSG_HEADER_SIZE = 16;
constexpr int KV_MSG_MAX_PAYLOAD = KV_MSG_MAX_FRAME - KV_MSG_HEADER_SIZE;
constexpr int KV_MSG_MAX_ENDPOINTS = 32;  // one bit of a 32-bit mask each

// ---- media queue "/dev/multitarget_queue" ----------------------------------------------------
// Requests: type 'D', argument records of 264 bytes.
constexpr unsigned long MTQ_IOCTL_OPEN_STREAM = 0xC1084400UL;  // mtq_stream
constexpr unsigned long MTQ_IOCTL_CLOSE_STREAM = 0x4401UL;     // no argument
constexpr unsigned long MTQ_IOCTL_RESERVE = 0xC1084402UL;      // mtq_item (sender)
constexpr unsigned long MTQ_IOCTL_POST = 0xC1084403UL;         // mtq_item (sender)
constexpr unsigned long MTQ_IOCTL_GET = 0xC1084404UL;          // mtq_item (receiver)
constexpr unsigned long MTQ_IOCTL_RELEASE = 0x4405UL;          // no argument (receiver)

constexpr uint32_t MTQ_ROLE_SENDER = 1;
constexpr uint32_t MTQ_ROLE_RECEIVER = 2;

struct __attribute__((packed)) mtq_stream {
    char name[128];    // stream name, NUL-terminated
    char client[128];  // client name, NUL-terminated
    uint32_t role;     // MTQ_ROLE_SENDER or MTQ_ROLE_RECEIVER
    uint32_t depth;    // queue depth the receiver asks for; 0 from the sender
};
static_assert(sizeof(mtq_stream) == 264, "mtq_stream is 264 bytes");
static_assert(offsetof(mtq_stream, role) == 256, "role at 256");

struct __attribute__((packed)) mtq_item {
    uint32_t length;      // data length: set by the sender before a reserve, by the driver on a get
    uint32_t reserved;    // 0
    uint8_t header[256];  // item header, travels with the item
};
static_assert(sizeof(mtq_item) == 264, "mtq_item is 264 bytes");
static_assert(offsetof(mtq_item, header) == 8, "header at 8");

// ---- MTD character devices -------------------------------------------------------------------
#pragma pack(push, 1)
struct mtd_info_user {
    uint8_t type;  // MTD_NANDFLASH for NAND
    uint8_t pad0[3];
    uint32_t flags;
    uint32_t size;       // partition size in bytes
    uint32_t erasesize;  // erase-block size
    uint32_t writesize;  // page size
    uint32_t oobsize;
    uint64_t padding;
};
struct erase_info_user {
    uint32_t start;
    uint32_t length;
};
#pragma pack(pop)
static_assert(sizeof(mtd_info_user) == 32, "mtd_info_user is 32 bytes");
static_assert(sizeof(erase_info_user) == 8, "erase_info_user is 8 bytes");

constexpr uint8_t MTD_NANDFLASH = 4;
constexpr uint32_t MTD_WRITEABLE = 0x400;
// _IOR('M', 1, mtd_info_user), _IOW('M', 2, erase_info_user), _IOW('M', 11, int64 offset)
constexpr unsigned long MEMGETINFO = 0x80204D01UL;
constexpr unsigned long MEMERASE = 0x40084D02UL;
constexpr unsigned long MEMGETBADBLOCK = 0x40084D0BUL;

// ---- LED controller "/dev/led_ctrl" -----------------------------------------------------------
constexpr unsigned long IOCTL_LED_CTRL_HE910 = 0xC0044C00UL;    // value argument: power line on/off
constexpr unsigned long IOCTL_LED_CTRL_ORVA = 0xC0044C01UL;     // argument: st_LED_REQUEST*
constexpr unsigned long IOCTL_LED_CTRL_HE910_STATE = 0x4C02UL;  // no argument; result: power state
constexpr int LED_NAME_SIZE = 128;

#pragma pack(push, 1)
struct st_LED_REQUEST {
    char name[LED_NAME_SIZE];  // NUL-terminated
    int32_t on;                // ms on (1 with off 0: steadily on)
    int32_t off;               // ms off
    int32_t count;             // blinks, -1 endless
};
#pragma pack(pop)
static_assert(sizeof(st_LED_REQUEST) == 140, "LED request is 140 bytes");

// ==== media devices: previewer, resizer, exposure statistics, DMA copier ======================
// The camera capture and video output devices speak the standard Video4Linux2 requests and
// records (<linux/videodev2.h>). Records below that hold a pointer use the host's own layout
// (the board's are 32-bit); pointer-free ones keep the board's exact size.

// ---- previewer "/dev/davinci_previewer" ------------------------------------------------------
constexpr unsigned long PREV_S_OPER_MODE = 0x40045009UL;  // uint32_t: 0 continuous
constexpr unsigned long PREV_G_OPER_MODE = 0x8004500AUL;
constexpr unsigned long PREV_S_CONFIG = 0xC00C5007UL;  // prev_channel_config
constexpr unsigned long PREV_G_CONFIG = 0xC00C5008UL;
constexpr unsigned long PREV_ENUM_CAP = 0xC05C5006UL;  // prev_cap, by index
constexpr unsigned long PREV_S_PARAM = 0xC0305003UL;   // prev_module_param (start-up)
// The same module-parameter record under the run-time request pair (exposure thread).
constexpr unsigned long PREV_S_PARAM_RT = 0xC030500BUL;
constexpr unsigned long PREV_G_PARAM_RT = 0xC030500CUL;
constexpr uint32_t IMP_MODE_CONTINUOUS = 0;
constexpr int PREV_CONT_CONFIG_SIZE = 52;

// Module ids of the image pipe that the code addresses.
enum {
    PREV_NF1 = 3,
    PREV_NF2 = 4,
    PREV_WB = 5,
    PREV_RGB2RGB_1 = 6,
    PREV_RGB2RGB_2 = 7,
    PREV_GAMMA = 8,
    PREV_LUM_ADJ = 12,
    PREV_YEE = 13,
};

struct prev_channel_config {
    uint32_t oper_mode;
    uint16_t len;  // 0: the driver's defaults
    void* config;
};

#pragma pack(push, 1)
struct prev_cap {
    uint16_t index;
    char version[40];
    uint16_t module_id;
    uint8_t reserved[8];
    char module_name[40];
};
#pragma pack(pop)
static_assert(sizeof(prev_cap) == 92, "module capability is 92 bytes");
static_assert(offsetof(prev_cap, module_id) == 42 && offsetof(prev_cap, module_name) == 52, "cap layout");

struct prev_module_param {
    char version[40];
    uint16_t len;  // 0: the driver's defaults
    uint16_t module_id;
    void* param;
};
static_assert(offsetof(prev_module_param, len) == 40 && offsetof(prev_module_param, module_id) == 42,
              "module parameter layout");

// Noise filter (modules 3 and 4).
struct prev_nf {
    uint8_t en;
    uint8_t pad0[3];
    uint32_t gr_sample_meth;
    uint8_t shft_val;
    uint8_t spread_val;
    uint8_t apply_lsc_gain;
    uint8_t pad1;
    uint16_t thr[8];
    uint8_t str[8];
    uint16_t edge_det_min_thr;
    uint16_t edge_det_max_thr;
};
static_assert(sizeof(prev_nf) == 40, "noise filter record is 40 bytes");
static_assert(offsetof(prev_nf, thr) == 12 && offsetof(prev_nf, str) == 28 && offsetof(prev_nf, edge_det_min_thr) == 36,
              "noise filter layout");

struct ipipe_gamma_entry {
    int16_t slope;
    uint16_t offset;
};
static_assert(sizeof(ipipe_gamma_entry) == 4, "gamma entry is 4 bytes");
constexpr int PREV_GAMMA_MAX_ENTRIES = 512;

struct prev_gamma {
    uint8_t bypass_r;
    uint8_t bypass_b;
    uint8_t bypass_g;
    uint8_t pad;
    uint32_t tbl_sel;   // 0: the tables below, otherwise the driver's own table
    uint32_t tbl_size;  // 0..3: 64, 128, 256, 512 entries
    ipipe_gamma_entry* table_r;
    ipipe_gamma_entry* table_b;
    ipipe_gamma_entry* table_g;
};

// Run-time blocks of the exposure thread.
struct ipipe_float_u16 {
    uint16_t integer;
    uint16_t decimal;
};
struct ipipe_float_s16 {
    int16_t integer;
    uint16_t decimal;
};
struct prev_wb {
    uint16_t ofst_r, ofst_gr, ofst_gb, ofst_b;
    ipipe_float_u16 gain_r, gain_gr, gain_gb, gain_b;
};
static_assert(sizeof(prev_wb) == 24, "white balance record is 24 bytes");
struct prev_rgb2rgb {
    ipipe_float_s16 coef[9];  // rr, gr, br, rg, gg, bg, rb, gb, bb as stored
    uint32_t out_ofst_r, out_ofst_g, out_ofst_b;
};
static_assert(sizeof(prev_rgb2rgb) == 48, "colour matrix record is 48 bytes");
struct prev_lum_adj {
    uint8_t brightness;
    uint8_t contrast;
};
static_assert(sizeof(prev_lum_adj) == 2, "luminance adjustment is 2 bytes");
struct prev_yee {
    uint8_t en;
    uint8_t en_halo_red;
    uint8_t pad0[2];
    uint32_t merge_meth;
    uint8_t hpf_shft;
    uint8_t pad1;
    uint16_t hpf_coef[9];  // 10-bit two's complement
    uint16_t yee_thr;
    uint16_t es_gain;
    uint16_t es_thr1;
    uint16_t es_thr2;
    uint16_t es_gain_grad;
    uint16_t es_ofst_grad;
    int16_t* table;  // 1024 entries
};
constexpr int PREV_YEE_TABLE_SIZE = 1024;

// ---- resizer "/dev/davinci_resizer" ----------------------------------------------------------
constexpr unsigned long RSZ_S_OPER_MODE = 0x40045206UL;
constexpr unsigned long RSZ_G_OPER_MODE = 0x80045207UL;
constexpr unsigned long RSZ_S_CONFIG = 0xC00C5204UL;  // rsz_channel_config
constexpr unsigned long RSZ_G_CONFIG = 0xC00C5205UL;
constexpr int RSZ_CONT_CONFIG_SIZE = 124;
// Byte offsets in the continuous configuration of the second output's size.
constexpr int RSZ_CONT_OUT2_WIDTH = 56;
constexpr int RSZ_CONT_OUT2_HEIGHT = 60;

struct rsz_channel_config {
    uint32_t oper_mode;
    uint8_t chain;  // 1: fed by the previewer
    uint16_t len;
    void* config;
};

// ---- exposure statistics engine "/dev/dm365_aew" -----------------------------------------------
constexpr unsigned long AEW_S_PARAM = 0xC0046501UL;  // aew_configuration; returns the buffer size
constexpr unsigned long AEW_ENABLE = 0x6503UL;
constexpr unsigned long AEW_DISABLE = 0x6504UL;
constexpr int AEW_BUFFERS = 3;
constexpr int AEW_BUFFER_STRIDE = 32768;

struct aew_configuration {
    uint32_t alaw_enable;
    uint32_t out_format;
    uint8_t sum_shift;
    uint8_t pad[3];
    uint32_t saturation_limit;
    uint32_t med_filt_enable;
    uint32_t med_filt_thr;
    uint32_t win_width;
    uint32_t win_height;
    uint32_t hz_start;
    uint32_t vt_start;
    uint32_t hz_cnt;
    uint32_t vt_cnt;
    uint32_t hz_line_incr;
    uint32_t vt_line_incr;
    uint32_t blk_win_height;
    uint32_t blk_vt_start;
    // Physical address of the first of the three statistics buffers (AEW_BUFFER_STRIDE
    // apart) that the engine fills in turn.
    uint32_t buf_phys;
};
static_assert(sizeof(aew_configuration) == 68, "statistics configuration is 68 bytes");

// ---- DMA copier "/dev/dm365mmap" ---------------------------------------------------------------
constexpr unsigned long DM365MMAP_IOCMEMCPY = 7;  // edma_params; returns when the copy is done
constexpr unsigned long DM365MMAP_IOCWAIT = 8;
constexpr unsigned long DM365MMAP_IOCCLEAR_PENDING = 9;

#pragma pack(push, 1)
struct edma_params {
    uint32_t src;
    uint32_t dst;
    uint32_t srcmode;
    uint32_t srcfifowidth;
    int32_t srcbidx;
    int32_t srccidx;
    uint32_t dstmode;
    uint32_t dstfifowidth;
    int32_t dstbidx;
    int32_t dstcidx;
    uint32_t acnt;
    uint32_t bcnt;
    uint32_t ccnt;
    uint32_t bcntrld;
    uint32_t syncmode;  // 1 A-synchronised, 2 AB-synchronised
};
#pragma pack(pop)
static_assert(sizeof(edma_params) == 60, "transfer record is 60 bytes");

// ---- ADC "/dev/dm365_adc" ----------------------------------------------------------------------
// The channel count is the result of the first request; a read takes the channel as the argument
// value and returns the raw 10-bit reading.
constexpr unsigned long ADC_IOCTL_CHANNELS = 0x6101UL;
constexpr unsigned long ADC_IOCTL_READ = 0xC0046102UL;
constexpr int ADC_RAW_MAX = 1023;

// ---- motion sensors "/dev/gsensor" and "/dev/gyro" ---------------------------------------------
// Requests of type 'g'. The range code travels as the argument value, not through a pointer.
constexpr unsigned long MOTION_IOC_CONFIG = 0x40086702UL;     // int[2] {a, b}
constexpr unsigned long MOTION_IOC_READ_9 = 0x80106703UL;     // fills 9 sample records
constexpr unsigned long MOTION_IOC_READ_10 = 0x80106704UL;    // fills 10 sample records
constexpr unsigned long MOTION_IOC_TIMER_START = 0x6705UL;    // no argument
constexpr unsigned long MOTION_IOC_TIMER_STOP = 0x6706UL;     // no argument
constexpr unsigned long GSNR_IOC_SET_RANGE = 0xC004670AUL;    // range code by value

#pragma pack(push, 1)
// One sample as the driver writes it; its time is on the system clock (time() epoch).
struct st_MOTION_SAMPLE {
    uint32_t sec;
    uint32_t usec;
    int16_t x;
    int16_t y;
    int16_t z;
    uint8_t unused[2];
};
#pragma pack(pop)
static_assert(sizeof(st_MOTION_SAMPLE) == 16, "sample record is 16 bytes");
