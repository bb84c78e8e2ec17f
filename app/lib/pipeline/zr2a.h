// The 2A module: auto exposure and auto white balance computed once per statistics frame from
// the window statistics of the video processor's statistics engine, with the colour-matrix set,
// brightness, sharpness and noise-filter switch that follow from them. Single instance; every
// function runs on the exposure and white-balance thread.
#pragma once

#include <stdint.h>

// The algorithm's result for one frame, applied by the exposure and white-balance thread.
struct AEWB_AewbStatus {
    uint32_t ex;  // exposure lines (low 16 bits); the white-balance band in the high 16 bits
    uint32_t a;
    uint32_t sGain;
    uint32_t iGain;
    uint32_t gR;  // white-balance gains, 9 fraction bits
    uint32_t gGr;
    uint32_t gGb;
    uint32_t gB;
    uint32_t cTemp;
    uint32_t cont;
    uint32_t brig;
    uint32_t wbOffR;
    uint32_t wbOffB;
    uint32_t dcSub;
    uint32_t otf;
    uint32_t nf1;
    uint32_t nf2;
    uint32_t up;  // which blocks changed in this frame
};
static_assert(sizeof(AEWB_AewbStatus) == 72, "18 words");

// Words of Zuro_2a_param.
enum {
    ZR2A_SENSOR_GAIN = 0,  // analog gain code (low 16 bits) + digital gain value x 65536
    ZR2A_EXPOSURE = 1,     // sensor lines
    ZR2A_GAIN_R = 2,       // white-balance gains, 7 fraction bits
    ZR2A_GAIN_GR = 3,
    ZR2A_GAIN_GB = 4,
    ZR2A_GAIN_B = 5,
    ZR2A_DIGITAL_GAIN = 6,
    ZR2A_DC_CLAMP = 7,
    ZR2A_WB_OFFSET_R = 8,
    ZR2A_WB_OFFSET_B = 9,
    ZR2A_CONTRAST = 10,
    ZR2A_BRIGHTNESS = 11,
    ZR2A_DPC_LEVEL = 12,
    ZR2A_UPDATE = 13,
    ZR2A_CHANGED = 14,
    ZR2A_NF1 = 15,
    ZR2A_NF2 = 16,
    ZR2A_PARAM_WORDS = 17,
};

// Bits of the update word.
enum {
    ZR2A_UP_SENSOR = 0x1,
    ZR2A_UP_WB = 0x2,
    ZR2A_UP_MATRIX = 0x8,
    ZR2A_UP_EDGE = 0x10,
    ZR2A_UP_DC_CLAMP = 0x20,
    ZR2A_UP_WB_OFFSET = 0x40,
    ZR2A_UP_CONTRAST = 0x80,
    ZR2A_UP_BRIGHTNESS = 0x100,
    ZR2A_UP_DPC = 0x200,
    ZR2A_UP_SATURATION = 0x400,
    ZR2A_UP_NF1 = 0x800,
    ZR2A_UP_NF2 = 0x1000,
};

extern int32_t Zuro_2a_param[ZR2A_PARAM_WORDS];
extern int32_t Zuro_2a_param_previous[ZR2A_PARAM_WORDS];
extern int32_t Zuro_rgb_rgb1[12];  // 3 x 3 colour matrix (256 = 1.0), then three offsets
extern int32_t Zuro_rgb_rgb2[12];
extern int32_t Zuro_sharpness_parm[18];
extern int Flicker60;  // 0 off, 1 for 50 Hz mains, 2 for 60 Hz mains
extern int HD1080;
extern int gbMnAgc;  // gain limit in percent of the range
extern int BrightnessErr;

// Stores the window grid, the sampled pixels per window and the sensor mode; 0, or -1 when
// the grid is below 4 x 4 or fewer than 10 pixels are sampled.
int zr2A_initAlg(int rows, int columns, unsigned pixelCntWin, int sensorMode);
// One statistics frame: bit 0 of `what` runs exposure, bit 1 white balance. Returns 0.
int zr2A_runAlg(const void* stats, AEWB_AewbStatus* out, unsigned what);
int zr2A_setBrightness(int target, int contrast);
int zr2A_setSharpness(int sharpness);
// The line through (x0, y0) and (x1, y1) at x, from the lower y, never negative.
int interpolate_clamped(int x, int x0, int x1, int y0, int y1);

int zr2A_setDCClamp(int value);
int zr2A_setOtfDpcLevel(int value);
int zr2A_setColor(int index, int color);
int zr2A_setContrast(int contrast);
int zr2A_setMatrix(int set);
int zr2A_FlickerLess(int mains, int mode);
int zr2A_resetAewbCount();
int zr2A_getAgc();
int zr2A_CheckSensor();
int zr2A_setAgc(int value);
int zr2A_setShutter(int value);

// Bytes of one statistics buffer for a grid: every eighth window is followed by eight 16-bit
// unsaturated-pixel counts.
constexpr int zr2A_statsSize(int rows, int columns) {
    return rows * columns / 8 * (8 * 16 + 16);
}

// Test side: every global record and the controller back to their values at program load.
void zr2A_programLoad();
