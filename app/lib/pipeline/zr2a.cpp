/*
 * Runs automatic exposure and white balance on per-window image statistics. zr2A_initAlg sets the
 * window geometry; zr2A_runAlg then parses each frame's statistics, runs the two controllers as
 * asked, flags what changed and fills the status record. White balance relies on the brightest
 * green, exposure and metering mode that the exposure step leaves behind, so exposure runs first.
 * Everything lives in globals without a lock: there is one instance, and calls must not overlap.
 * The setters write to the same parameter array that the next run reports.
 */
#include "zr2a.h"

#include <stdlib.h>
#include <string.h>

#include "dr_log.h"

// Current parameters, indexed by the ZR2A_ constants and copied into the status at the end of a
// run.
int32_t Zuro_2a_param[ZR2A_PARAM_WORDS];
// Copy from the last run, compared to decide which update flags to raise.
int32_t Zuro_2a_param_previous[ZR2A_PARAM_WORDS];
// Nine matrix coefficients, then three offsets; 256 stands for 1.0.
int32_t Zuro_rgb_rgb1[12];
int32_t Zuro_rgb_rgb2[12];
int32_t Zuro_sharpness_parm[18];
// 1 for 50 Hz mains, 2 for 60 Hz, 0 otherwise. Only the value 1 alters the exposure limits.
int Flicker60;
int HD1080;
// Share of the gain range that may be used, in percent: 50 allows 541 * 50 / 100 = 270 gain steps.
int gbMnAgc;
// How far the picture is below the brightness target, 0 when it is bright enough. Lifts the
// brightness setting at high gain.
int BrightnessErr;

namespace {

// An 8 by 8 grid; area_luma relies on the 8 columns.
constexpr int kRegions = 64;
constexpr int kHistory = 10;
constexpr int kExposureIndexes = 762;  // indexes below this set the exposure, above the gain
constexpr int kFullGainRange = 541;

// One point per 14 exposure indexes, in 1/128 of a line. Points are spaced by a growing ratio, so
// an index step is roughly a constant relative change once past the start.
constexpr int kExposureCurve[72] = {
    0,      12,     27,     44,      63,      86,      112,     143,     179,     220,     268,     325,
    390,    466,    554,    657,     777,     916,     1078,    1266,    1485,    1739,    2035,    2380,
    2780,   3246,   3788,   4419,    5152,    6004,    6996,    8150,    9492,    11053,   12868,   14979,
    17435,  20292,  23614,  27478,   31973,   37201,   43281,   50354,   58580,   68148,   79277,   92221,
    107277, 124788, 145156, 168847,  196402,  228452,  265729,  309088,  359519,  418177,  486402,  565757,
    658057, 765412, 890280, 1035516, 1204443, 1400925, 1629459, 1895270, 2204442, 2564045, 2982308, 3468799};

// The two slopes meet at k = 16 (4112). The caller stops at 28, which gives 4112 + 514 * 12 =
// 10280 and still fits the upper half of a signed word.
int digital_gain(int k) {
    return k <= 16 ? 257 * k : 4112 + 514 * (k - 16);
}

// Five colour-matrix sets, each matrix 1 with its offsets, matrix 2 with its offsets, a value
// not used and 0.
constexpr int16_t kMatrixSets[5][26] = {
    {434, -191, 13, -112, 358, 10, -138, -451, 845, 0, 0, 0,    257,
     -8,  7,    -3, 262,  -4,  -1, -13,  270,  0,   0, 0, 4077, 0},
    {507, -286, 35, -131, 401, -14, -68, -321, 644, 0, 0, 0,    258,
     -10, 8,    4,  247,  5,   -3,  7,   253,  0,   0, 0, 5237, 0},
    {389, -262, 119, -89, 302, 43, 14, -239, 482, 0, 0, 0,    259,
     -1,  -2,   3,   259, -6,  -4, -3, 263,  0,   0, 0, 5237, 0},
    {389, -262, 119, -89, 302, 43,  14, -239, 482, 0, 0, 0,    284,
     22,  -50,  -12, 284, -16, -29, -3, 288,  0,   0, 0, 5237, 0},
    {256, 0, 0, 0, 256, 0, 0, 0, 256, 0, 0, 0, 256, 0, 0, 0, 256, 0, 0, 0, 256, 0, 0, 0, 2, 0},
};

constexpr int kColorOffset[11] = {2, 8, 14, 20, 26, 32, 38, 44, 50, 56, 62};
// Step 5 is 16, the same contrast zr2A_runAlg passes to zr2A_setBrightness; steps 8 to 10 are
// equal.
constexpr int kContrast[11] = {11, 12, 13, 14, 15, 16, 18, 20, 22, 22, 22};

// One accepted estimate. Red and blue are green-to-colour ratios times 128, so 169 means about
// 1.32.
struct WbEntry {
    int16_t red, z1, z2, blue, unity;
};

// Per-frame working state (zero at program load).
struct Work {
    int rows, columns;
    // Pixels in one window; the saturated count is this less the unsaturated count.
    int pixelCntWin;
    int sensorMode;
    int firstFrame;
    int frameCount;
    // Gain in use as a percentage of the allowed gain range, 0 while exposure alone is in control.
    int agc;
    int noBrightSky;
    int lastSharpness;
    int brightness;
    int red[512], green[512], blue[512], sat[512];
    int64_t regR[kRegions], regG[kRegions], regB[kRegions], regSat[kRegions];
    // Brightest window green from row 16 down; white balance sets its selection limits from it.
    int maxGreen;
    // 0 weighs the centre and lower regions, 1 averages the full width.
    int meteringMode;
    int skyBelow, skyAbove;  // frames in a row with the top dark / bright against the reference
    int lastRange;           // 762 + G of the previous run
    WbEntry history[kHistory];
    // Counts accepted estimates; modulo 10 it is the next history slot.
    int estimates;
    int loadedMatrix;
    int candidates;
    // Runs still to wait before the next gain step.
    int wbCountdown;
    int hystCount1, hystCount2;
    int stableRuns;
};

// Controller state, set at program load and kept over restarts of the algorithm.
struct Controller {
    int brightTarget;
    // Position with its fraction, so that steps smaller than one index add up over runs.
    double accumulator;
    int index;
    int exposurePart;
    int gainPart;
    // Sensor gain code that the next run in the gain range reports; 128 is the lowest.
    int sensorGainCode;
    int maxLines;
    // Limits for usable windows, in thousandths of maxGreen.
    int wbLower, wbUpper;
    int prevSelected;
    int candR, candB;
    int prevCandR, prevCandB;
    // White balance passes through stages: candidate (mean of the history), stable (candidate that
    // stopped moving), target (accepted by hysteresis), current (gain moving toward the target).
    int stableR, stableB;
    int targetR, targetB;
    int curR, curB;
    int matrixSet;
};

Work g_work;
Controller g_ctl;

// The set is not checked here: callers must pass 0 to 4.
void load_matrix(int set) {
    const int16_t* m = kMatrixSets[set];
    for (int i = 0; i < 9; ++i) {
        Zuro_rgb_rgb1[i] = m[i];
        Zuro_rgb_rgb2[i] = m[12 + i];
    }
    for (int i = 0; i < 3; ++i) {
        Zuro_rgb_rgb1[9 + i] = m[9 + i];
        Zuro_rgb_rgb2[9 + i] = m[9 + i];  // both take the set's first offsets
    }
}

// The weights add up to 256 and 128 rounds to nearest, so equal inputs of 100 give 100. The inputs
// are sums over many windows, hence 64 bits.
int luma(int64_t r, int64_t g, int64_t b) {
    return (int)((77 * r + 150 * g + 29 * b + 128) / 256);
}

// Summed red, green and blue of the regions in rows r0..r1, columns c0..c1; `desat` takes
// 210 per saturated pixel off each sum.
int area_luma(int r0, int r1, int c0, int c1, bool desat) {
    int64_t r = 0, g = 0, b = 0, s = 0;
    for (int row = r0; row <= r1; ++row)
        for (int col = c0; col <= c1; ++col) {
            int i = row * 8 + col;
            r += g_work.regR[i];
            g += g_work.regG[i];
            b += g_work.regB[i];
            s += g_work.regSat[i];
        }
    if (desat && s > 0) {
        r -= 210 * s;
        g -= 210 * s;
        b -= 210 * s;
    }
    return luma(r, g, b);
}

// Statistics come in blocks of 144 bytes for 8 windows: 8 records of 16 bytes, then 8 two-byte
// counts of unsaturated pixels. Window 9 has its record at 144 + 16 = 160 and its count at 144 +
// 128 + 2 = 274. The buffer must hold a block for each 8 windows begun, up to 64 blocks.
void parse_stats(const uint8_t* p) {
    Work& w = g_work;
    int windows = w.rows * w.columns;
    // The window arrays hold 512 entries.
    if (windows > 512) windows = 512;
    for (int i = 0; i < windows; ++i) {
        const uint8_t* win = p + (i / 8) * 144 + (i % 8) * 16;
        const uint8_t* cnt = p + (i / 8) * 144 + 128 + (i % 8) * 2;
        auto u16 = [](const uint8_t* q) { return (int)(q[0] | q[1] << 8); };
        int unsat = u16(cnt);
        // A count above the window size would make the saturated count negative, so it is cut and
        // flagged.
        if (unsat > w.pixelCntWin) {
            unsat = w.pixelCntWin;
            Zuro_2a_param[ZR2A_UPDATE] |= ZR2A_UP_SATURATION;
        }
        w.red[i] = u16(win + 2) / 2;
        // Two green sums are added, so dividing by 4 puts green on the same scale as red and blue
        // divided by 2.
        w.green[i] = (u16(win) + u16(win + 6) + 1) / 4;
        w.blue[i] = u16(win + 4) / 2;
        w.sat[i] = w.pixelCntWin - unsat;
    }
}

// Turns the window values into one brightness figure, moves a single index toward the target and
// splits that index into exposure lines and gain. zr2A_initAlg must have succeeded before, since
// the averages divide by the window geometry.
void run_exposure() {
    Work& w = g_work;
    Controller& c = g_ctl;
    memset(w.regR, 0, sizeof(w.regR));
    memset(w.regG, 0, sizeof(w.regG));
    memset(w.regB, 0, sizeof(w.regB));
    memset(w.regSat, 0, sizeof(w.regSat));
    w.maxGreen = 0;
    // At most 32 rows and 16 columns keep the region number below 64. Row 0 is left out: row 6,
    // column 5 falls in region 5 / 2 + (5 / 4) * 8 = 10.
    int rows = w.rows > 32 ? 32 : w.rows;
    int cols = w.columns > 16 ? 16 : w.columns;
    for (int row = 1; row < rows; ++row)
        for (int col = 0; col < cols; ++col) {
            int i = row * w.columns + col;
            int reg = col / 2 + (row - 1) / 4 * 8;
            w.regR[reg] += w.red[i];
            w.regG[reg] += w.green[i];
            w.regB[reg] += w.blue[i];
            w.regSat[reg] += w.sat[i];
            if (row >= 16 && w.green[i] > w.maxGreen) w.maxGreen = w.green[i];
        }

    int top = area_luma(0, 1, 2, 5, false);
    int reference = area_luma(5, 6, 2, 5, false);
    int centre = w.meteringMode == 0 ? area_luma(3, 6, 2, 5, true) : area_luma(3, 6, 0, 7, true);
    int low = area_luma(4, 6, 2, 5, true);

    // A sky brighter than the road ahead for a while means daylight from above.
    if ((double)top < 2.3 * (double)reference) {
        // A single contrary frame restarts the count, so the flag changes only on the 31st like
        // frame in a row.
        w.skyAbove = 0;
        if (++w.skyBelow > 30) w.noBrightSky = 1;
    } else {
        w.skyBelow = 0;
        if (++w.skyAbove > 30) w.noBrightSky = 0;
    }
    // Uses the gain of the previous run. Between 40 and 69 percent the mode holds, so it does not
    // flip back and forth.
    if (w.meteringMode == 0 && w.agc > 69 && w.noBrightSky == 1)
        w.meteringMode = 1;
    else if (w.meteringMode == 1 && w.agc < 40 && w.noBrightSky == 0)
        w.meteringMode = 0;

    int64_t pix = w.pixelCntWin;
    // Divides by pixels times windows covered: 3 of 8 region rows and 4 of 8 columns, which is 12
    // * 8 = 96 windows for a 32 by 16 grid.
    int lowAvg = (int)(low / (pix * ((3 * w.rows / 8) * w.columns * 4 / 8)));
    int centreAvg = (int)(centre / (pix * ((w.rows / 2) * w.columns * (w.meteringMode ? 8 : 6) / 8)));
    int measured;
    if (w.meteringMode == 1)
        measured = centreAvg;
    else if (lowAvg > centreAvg)
        measured = lowAvg - 5 * (lowAvg - centreAvg) / 100;
    else
        measured = lowAvg - 50 * (centreAvg - lowAvg) / 100;

    int brightness = (int)(measured * 1.93);
    // The first run after program load aims at 40, later ones at 45. For 45 the goal is 16 * 45 /
    // 7 = 102; a measured 50 becomes 96, an error of 6. A positive error means too dark.
    int target = c.brightTarget;
    c.brightTarget = 45;
    int e = (16 * target) / 7 - brightness;
    BrightnessErr = e > 0 ? e : 0;

    // Other sensor modes keep the line count already set.
    if (w.sensorMode == 12)
        c.maxLines = 721;
    else if (w.sensorMode == 8)
        c.maxLines = 1125;
    else if (w.sensorMode == 11)
        c.maxLines = 1370;
    // With gbMnAgc 50 and 50 Hz mains, G is 270, then 180, and the index range ends at 762 + 180 =
    // 942.
    int G = gbMnAgc == 100 ? kFullGainRange : gbMnAgc * kFullGainRange / 100;
    if (Flicker60 == 1) G = 2 * G / 3;
    if (G > kFullGainRange) G = kFullGainRange;
    int range = kExposureIndexes + G;

    // lastRange is 0 after program load, so the first run comes here and takes no brightness step.
    if (range != w.lastRange) {
        // New range: start again from the last position rather than from a stale index.
        if (c.index < kExposureIndexes)
            c.index = c.exposurePart < kExposureIndexes ? c.exposurePart : kExposureIndexes;
        else
            c.index = kExposureIndexes + (G < c.gainPart ? G : c.gainPart);
        c.accumulator = c.index;
        w.lastRange = range;
    } else {
        // Limits one run to 4 * 128 / 40 = 12.8 indexes. Errors up to 8 are left alone, which
        // keeps the picture from hunting; an error of 20 moves the index by 60 / 40 = 1.5.
        if (e > 128) e = 128;
        if (e < -128) e = -128;
        int mag = abs(e), step = 0;
        if (mag > 24)
            step = 4 * e;
        else if (mag > 16)
            step = 3 * e;
        else if (mag > 8)
            step = 2 * e;
        if (step != 0) {
            c.accumulator += step / 40.0;
            if (c.accumulator > range - 1) c.accumulator = range - 1;
            if (c.accumulator < 0) c.accumulator = 0;
            c.index = (int)c.accumulator;
        }
    }

    int g = 0;
    int digital = 0;
    int reportedCode;
    // Exposure is used up first; only indexes from 762 on add gain, with the exposure part held at
    // its end.
    if (c.index < kExposureIndexes) {
        c.exposurePart = c.index;
        c.gainPart = 0;
        c.sensorGainCode = 128;
        reportedCode = 128;
    } else {
        c.exposurePart = kExposureIndexes;
        g = c.gainPart = c.index - kExposureIndexes;
    }
    // Index 483 gives k = 34, halfway between 12868 and 14979: 13923 / 128 = 108 lines. The cap of
    // 70 keeps k + 1 inside the table.
    int k = c.exposurePart / 14;
    if (k > 70) k = 70;
    int lines =
        interpolate_clamped(c.exposurePart, 14 * k, 14 * (k + 1), kExposureCurve[k], kExposureCurve[k + 1]) /
        128;
    if (lines > c.maxLines - 1) lines = c.maxLines - 1;
    if (lines == 0) lines = 1;
    // With 1125 lines the limit for 50 Hz mains is 3372 / 5 = 674. The floor of 10 comes last and
    // so wins over the other limits.
    if (Flicker60 == 1 && lines > (3 * c.maxLines - 3) / 5) lines = (3 * c.maxLines - 3) / 5;
    if (lines < 10) lines = 10;

    if (c.index >= kExposureIndexes) {
        int step = 32;
        // The first 28 gain steps are digital. The sensor step stays at 32 until g passes 61; g =
        // 100 gives step 71 and code 284, with the digital part held at its value for 28.
        if (g > 28) {
            step = g - 29 < 511 ? g - 29 : 511;
            if (step < 32) step = 32;
        }
        digital = digital_gain(g < 28 ? g : 28);
        reportedCode = c.sensorGainCode;  // the gain reaches the sensor one frame late
        c.sensorGainCode = 4 * step;
    }
    // G can be 0 when no gain is allowed, hence the test before the division.
    w.agc = G > 0 ? g * 100 / G : 0;
    // Sensor code in the low half, digital gain in the high half.
    Zuro_2a_param[ZR2A_SENSOR_GAIN] = (reportedCode & 0xFFFF) + digital * 65536;
    Zuro_2a_param[ZR2A_EXPOSURE] = lines;
}

// Accepts a pair of ratios only near the expected line of light sources, drawn as three straight
// pieces by blue, and within fixed bounds. Red 169 with blue 180 gives 324 + 169 = 493, between
// 366 and 594, and passes.
bool plausible(int rR, int bR) {
    bool locus = (bR < 192 && 366 <= (74 * bR) / 41 + rR && (74 * bR) / 41 + rR <= 594) ||
                 (bR >= 193 && bR <= 243 && 134 <= (31 * bR) / 52 + rR && (31 * bR) / 52 + rR <= 362) ||
                 (bR >= 245 && (18 * bR) / 70 + rR < 280);
    return locus && rR >= 111 && rR <= 252 && bR >= 142 && bR <= 323;
}

// Picks the nearest of 120, 138, 169 and 243 as class 0 to 3, a tie going to the lower one; above
// 242 it is class 4. Red 206 is 37 from both neighbours and gives 2.
int class_of(int red) {
    if (red > 242) return 4;
    if (red >= 169) return 243 - red < red - 169 ? 3 : 2;
    if (red >= 138) return 169 - red < red - 138 ? 2 : 1;
    return 138 - red < red - 120 ? 1 : 0;
}

// Estimates the light from unsaturated windows of middle brightness, smooths the estimate and
// steps the gains toward it, then picks the colour matrix. When a run skips exposure, it works
// with the maxGreen and exposure of an earlier run.
void run_white_balance() {
    Work& w = g_work;
    Controller& c = g_ctl;
    // Short exposures lower the upper limit: 50 lines give 850 instead of 900.
    c.wbUpper = Zuro_2a_param[ZR2A_EXPOSURE] < 100 ? Zuro_2a_param[ZR2A_EXPOSURE] + 800 : 900;
    // Steers the number of chosen windows into 50 to 150 by moving the lower limit 5 thousandths
    // per run, between 10 and 400.
    if (c.prevSelected > 150 && c.wbLower < 400)
        c.wbLower += 5;
    else if (c.prevSelected < 50 && c.wbLower > 10)
        c.wbLower -= 5;

    int64_t lo = (int64_t)w.maxGreen * c.wbLower / 1000;
    int64_t hi = (int64_t)w.maxGreen * c.wbUpper / 1000;
    int64_t sumR = 0, sumG = 0, sumB = 0;
    int n = 0;
    int windows = w.rows * w.columns;
    // With 16 columns this starts at row 16, the area maxGreen was taken from, and leaves out the
    // last two rows. The bound of 512 protects the arrays.
    for (int i = 256; i < windows - 32 && i < 512; ++i) {
        if (w.green[i] > lo && w.green[i] < hi && w.sat[i] == 0) {
            sumR += w.red[i];
            sumG += w.green[i];
            sumB += w.blue[i];
            n++;
        }
    }
    w.candidates = n;
    c.prevSelected = n;

    // A sum of 0 cannot give a ratio: such an estimate is refused like an implausible one.
    if (n >= 10 && windows > 288 && sumR > 0 && sumB > 0) {
        int rR = (uint16_t)(sumG * 128 / sumR);
        int bR = (uint16_t)(sumG * 128 / sumB);
        if (plausible(rR, bR)) {
            // Overwrites the oldest of ten entries. zr2A_initAlg fills them all beforehand, so the
            // mean can divide by ten from the first estimate, and one estimate shifts it by only a
            // tenth of its difference.
            w.history[w.estimates % kHistory] = WbEntry{(int16_t)rR, 0, 0, (int16_t)bR, 256};
            w.estimates++;
            int r = 0, b = 0;
            for (const WbEntry& h : w.history) {
                r += h.red;
                b += h.blue;
            }
            c.candR = r / kHistory;
            c.candB = b / kHistory;
            // Beyond either end of the red range, both values are replaced together by a fixed
            // pair.
            if (c.candR >= 243) {
                c.candR = 243;
                c.candB = 151;
            } else if (c.candR < 121) {
                c.candR = 120;
                c.candB = 314;
            }
            // Only a candidate that moved by at most 2 in both colours since the last estimate
            // becomes stable; otherwise the old stable pair stays.
            if (abs(c.candR - c.prevCandR) <= 2 && abs(c.candB - c.prevCandB) <= 2) {
                c.stableR = c.candR;
                c.stableB = c.candB;
                if (w.stableRuns < 100) w.stableRuns++;
            }
            c.prevCandR = c.candR;
            c.prevCandB = c.candB;

            int d = abs(c.targetR - c.stableR), d2 = abs(c.targetB - c.stableB);
            bool change = false;
            // Both colours must differ. Over 30 the target moves at once, over 15 on the 6th
            // counted estimate, over 3 on the 16th. Once either difference is 3 or less, both
            // counts start again.
            if (d > 30 && d2 > 30) {
                change = true;
            } else if (d > 15 && d2 > 15) {
                if (++w.hystCount1 > 5) change = true;
            } else if (d > 3 && d2 > 3) {
                if (++w.hystCount2 > 15) change = true;
            } else {
                w.hystCount1 = w.hystCount2 = 0;
            }
            if (change) {
                c.targetR = c.stableR;
                c.targetB = c.stableB;
                w.hystCount1 = w.hystCount2 = 0;
            }
        }
    }

    // Toward the target in small steps, resting between steps.
    int redStep = 0, blueStep = 0;
    int dR = c.targetR - c.curR, dB = c.targetB - c.curB;
    // A red difference of 20 moves the gain by 4, then rests 6 runs; a difference of 3 moves it by
    // 1 and rests 10. The step shrinks with the distance, so the gain does not overshoot.
    if (w.wbCountdown == 0) {
        if (dR != 0) {
            w.wbCountdown = abs(dR) <= 5 ? 10 : 6;
            redStep = abs(dR) <= 4 ? 1 : abs(dR) / 5;
        }
        if (dB != 0) blueStep = abs(dB) <= 4 ? 1 : abs(dB) / 5;
    } else {
        w.wbCountdown--;
    }
    if (redStep) {
        c.curR += dR > 0 ? redStep : -redStep;
        Zuro_2a_param[ZR2A_UPDATE] |= ZR2A_UP_WB;
    }
    if (blueStep) {
        c.curB += dB > 0 ? blueStep : -blueStep;
        Zuro_2a_param[ZR2A_UPDATE] |= ZR2A_UP_WB;
    }
    if (c.curR != Zuro_2a_param[ZR2A_GAIN_R]) {
        Zuro_2a_param[ZR2A_GAIN_R] = c.curR;
        Zuro_2a_param[ZR2A_GAIN_B] = c.curB;
    }

    int cls = class_of(Zuro_2a_param[ZR2A_GAIN_R]);
    // Full-width metering or a red gain above 242 forces the identity set. When neither holds any
    // more, set 3 follows it.
    if (w.meteringMode == 1 || cls == 4)
        c.matrixSet = 4;
    else if (c.matrixSet == 4)
        c.matrixSet = 3;
    // Loads and flags a matrix only on a change.
    if (c.matrixSet != w.loadedMatrix) {
        load_matrix(c.matrixSet);
        w.loadedMatrix = c.matrixSet;
        Zuro_2a_param[ZR2A_UPDATE] |= ZR2A_UP_MATRIX;
    }
}

// The changed mark stays until the end of the next zr2A_runAlg.
void set_changed(int flag) {
    Zuro_2a_param[ZR2A_UPDATE] |= flag;
    Zuro_2a_param[ZR2A_CHANGED] = 1;
}

}  // namespace

// Only results below 0 are clamped: an x outside x0..x1 is extrapolated. Equal x values return 0
// rather than divide by zero, and the product is 64-bit because the curve values are large.
int interpolate_clamped(int x, int x0, int x1, int y0, int y1) {
    if (x0 == x1) return 0;
    if (y0 == y1) return y0;
    int64_t y;
    if (y0 < y1)
        y = y0 + (int64_t)(x - x0) * (y1 - y0) / (x1 - x0);
    else
        y = y1 + (int64_t)(x1 - x) * (y0 - y1) / (x1 - x0);
    return y < 0 ? 0 : (int)y;
}

// Puts all state back to its start. The accumulator, index and exposure part must agree (483), and
// the white balance stages all start at 169 and 192, so no gain step is pending.
void zr2A_programLoad() {
    memset(&g_work, 0, sizeof(g_work));
    memset(Zuro_2a_param, 0, sizeof(Zuro_2a_param));
    memset(Zuro_2a_param_previous, 0, sizeof(Zuro_2a_param_previous));
    memset(Zuro_rgb_rgb1, 0, sizeof(Zuro_rgb_rgb1));
    memset(Zuro_rgb_rgb2, 0, sizeof(Zuro_rgb_rgb2));
    memset(Zuro_sharpness_parm, 0, sizeof(Zuro_sharpness_parm));
    Flicker60 = 0;
    HD1080 = 1;
    gbMnAgc = 50;
    BrightnessErr = 0;
    Controller& c = g_ctl;
    c.brightTarget = 40;
    c.accumulator = 483.0;
    c.index = 483;
    c.exposurePart = 483;
    c.gainPart = 0;
    c.sensorGainCode = 128;
    c.maxLines = 1125;
    c.wbLower = 300;
    c.wbUpper = 900;
    c.prevSelected = 100;
    c.candR = c.prevCandR = c.stableR = c.targetR = c.curR = 169;
    c.candB = c.prevCandB = c.stableB = c.targetB = c.curB = 192;
    c.matrixSet = 4;
}

namespace {
// The program-load values before any code runs.
struct ProgramLoad {
    // Runs during static initialisation. The order across source files is not fixed, so static
    // constructors elsewhere must not rely on these values.
    ProgramLoad() { zr2A_programLoad(); }
} g_program_load;
}  // namespace

// Restarts with a new geometry but leaves the controller state alone, so exposure and white
// balance carry on from their last position. A refused call changes nothing. The minimum sizes
// keep the divisors in run_exposure above zero.
int zr2A_initAlg(int rows, int columns, unsigned pixelCntWin, int sensorMode) {
    if (columns < 4 || rows < 4 || pixelCntWin < 10) {
        LOG_D("2A initial param Error\n");
        return -1;
    }
    Work& w = g_work;
    w.rows = rows;
    w.columns = columns;
    w.pixelCntWin = (int)pixelCntWin;
    w.sensorMode = sensorMode;
    w.firstFrame = 1;
    static const int32_t kInitial[ZR2A_PARAM_WORDS] = {128, 1200, 169, 128, 128, 192, 256,    0,     0,
                                                       0,   0,    0,   0,   0,   0,   0xFFFF, 0xFFFF};
    memcpy(Zuro_2a_param, kInitial, sizeof(kInitial));
    // Unlike any starting value in these places, so the first run finds them changed.
    for (int i = 0; i <= 6; ++i) Zuro_2a_param_previous[i] = 0xFFFF;
    for (WbEntry& h : w.history) h = WbEntry{169, 0, 0, 192, 256};
    w.loadedMatrix = 0;
    return 0;
}

// Bit 0 of `what` runs exposure, bit 1 white balance; the rest happens on each call.
int zr2A_runAlg(const void* stats, AEWB_AewbStatus* out, unsigned what) {
    Work& w = g_work;
    w.frameCount++;
    // Cleared before parsing, because parse_stats may already raise the saturation flag.
    Zuro_2a_param[ZR2A_UPDATE] = 0;
    w.candidates = 0;
    parse_stats((const uint8_t*)stats);
    if (what & 1) run_exposure();
    if (what & 2) run_white_balance();

    int32_t* p = Zuro_2a_param;
    int32_t* prev = Zuro_2a_param_previous;
    if (p[ZR2A_GAIN_R] != prev[ZR2A_GAIN_R] || p[ZR2A_GAIN_B] != prev[ZR2A_GAIN_B])
        p[ZR2A_UPDATE] |= ZR2A_UP_WB;
    if (p[ZR2A_SENSOR_GAIN] != prev[ZR2A_SENSOR_GAIN] || p[ZR2A_EXPOSURE] != prev[ZR2A_EXPOSURE])
        p[ZR2A_UPDATE] |= ZR2A_UP_SENSOR;
    memcpy(prev, p, sizeof(Zuro_2a_param));

    zr2A_setSharpness(128);
    // Above 90 percent gain the missing brightness is made up here, by at most 30.
    zr2A_setBrightness(w.agc > 90 ? (BrightnessErr < 30 ? BrightnessErr : 30) : 0, 16);
    // Noise filters go on above 70 percent gain and off below 10; in between they stay as they
    // are.
    if (w.agc > 70 && !(p[ZR2A_NF1] == 1 && p[ZR2A_NF2] == 1)) {
        p[ZR2A_NF1] = p[ZR2A_NF2] = 1;
        p[ZR2A_UPDATE] |= ZR2A_UP_NF1 | ZR2A_UP_NF2;
    } else if (w.agc < 10 && !(p[ZR2A_NF1] == 0 && p[ZR2A_NF2] == 0)) {
        p[ZR2A_NF1] = p[ZR2A_NF2] = 0;
        p[ZR2A_UPDATE] |= ZR2A_UP_NF1 | ZR2A_UP_NF2;
    }
    // The upper half carries the number of windows white balance chose.
    p[ZR2A_UPDATE] |= w.candidates * 65536;

    // Exposure lines in the low half, the lower white balance limit in the high half.
    out->ex = (uint32_t)p[ZR2A_EXPOSURE] + (uint32_t)g_ctl.wbLower * 65536u;
    out->sGain = (uint32_t)p[ZR2A_SENSOR_GAIN];
    // Scales differ by field: a digital gain of 256 and a colour gain of 128 both come out as 512.
    out->iGain = (uint32_t)p[ZR2A_DIGITAL_GAIN] * 2;
    out->gR = (uint32_t)p[ZR2A_GAIN_R] * 4;
    out->gGr = (uint32_t)p[ZR2A_GAIN_GR] * 4;
    out->gGb = (uint32_t)p[ZR2A_GAIN_GB] * 4;
    out->gB = (uint32_t)p[ZR2A_GAIN_B] * 4;
    out->cont = (uint32_t)p[ZR2A_CONTRAST];
    out->brig = (uint32_t)p[ZR2A_BRIGHTNESS];
    out->wbOffR = (uint32_t)p[ZR2A_WB_OFFSET_R];
    out->wbOffB = (uint32_t)p[ZR2A_WB_OFFSET_B];
    out->dcSub = (uint32_t)p[ZR2A_DC_CLAMP];
    out->otf = (uint32_t)p[ZR2A_DPC_LEVEL];
    out->nf1 = (uint32_t)p[ZR2A_NF1];
    out->nf2 = (uint32_t)p[ZR2A_NF2];
    out->up = (uint32_t)p[ZR2A_UPDATE];
    p[ZR2A_CHANGED] = 0;
    // Cleared last, since the sharpness and brightness setters above must write on the first frame
    // even if nothing changed.
    w.firstFrame = 0;
    return 0;
}

int zr2A_setSharpness(int s) {
    Work& w = g_work;
    // Less sharpening at high gain, where it would bring out noise: 85 percent takes off (6800 -
    // 5600) / 30 = 40, so 128 becomes 88. The reduced value is what gets compared and stored. Each
    // run calls this with 128, replacing what another caller set.
    if (w.agc > 70 && w.noBrightSky) s -= w.agc <= 99 ? (w.agc * 80 - 5600) / 30 : 80;
    if (s == w.lastSharpness && !w.firstFrame) return 0;
    static const int32_t kEdge[18] = {1,    2,    6,    48, 12, 1014, 12, 0,  1018,
                                      1014, 1018, 1022, 16, 0,  150,  50, 64, 40};
    memcpy(Zuro_sharpness_parm, kEdge, sizeof(kEdge));
    Zuro_sharpness_parm[13] = s;
    w.lastSharpness = s;
    set_changed(ZR2A_UP_EDGE);
    return 0;
}

int zr2A_setBrightness(int target, int contrast) {
    Work& w = g_work;
    if (target == w.brightness && !w.firstFrame) return 0;
    // Moves one unit per call, so going from 0 to 30 takes 30 runs and shows no jump. The contrast
    // is written only along with such a step.
    w.brightness += w.brightness > target ? -1 : 1;
    Zuro_2a_param[ZR2A_CONTRAST] = contrast;
    Zuro_2a_param[ZR2A_BRIGHTNESS] = w.brightness;
    set_changed(ZR2A_UP_BRIGHTNESS);
    return 0;
}

int zr2A_setDCClamp(int value) {
    Zuro_2a_param[ZR2A_DC_CLAMP] = value;
    set_changed(ZR2A_UP_DC_CLAMP);
    return 0;
}

int zr2A_setOtfDpcLevel(int value) {
    Zuro_2a_param[ZR2A_DPC_LEVEL] = value;
    set_changed(ZR2A_UP_DPC);
    return 0;
}

// The first argument picks the red offset, the second the blue one; step 5 is 32. Both are checked
// before either is written.
int zr2A_setColor(int index, int color) {
    if (index < 0 || index > 10 || color < 0 || color > 10) {
        LOG_D(" Bad argument for color adjustment..\n");
        return -1;
    }
    Zuro_2a_param[ZR2A_WB_OFFSET_R] = kColorOffset[index];
    Zuro_2a_param[ZR2A_WB_OFFSET_B] = kColorOffset[color];
    set_changed(ZR2A_UP_WB_OFFSET);
    return 0;
}

int zr2A_setContrast(int contrast) {
    if (contrast < 0 || contrast > 10) {
        LOG_D(" Bad argument for contrast adjustment..\n");
        return -1;
    }
    // Holds until zr2A_setBrightness next writes its own contrast.
    Zuro_2a_param[ZR2A_CONTRAST] = kContrast[contrast];
    set_changed(ZR2A_UP_CONTRAST);
    return 0;
}

int zr2A_setMatrix(int set) {
    if (set < 0 || set > 4) {
        LOG_D(" Bad param for set RGB2RGB Matrix..\n");
        return -1;
    }
    load_matrix(set);
    // The sets 0 to 2 are reached only from here: the run keeps this set until the colour
    // class or the metering mode asks for the identity.
    g_ctl.matrixSet = set;
    // Marks the set as loaded, so the next run does not load it again.
    g_work.loadedMatrix = set;
    set_changed(ZR2A_UP_MATRIX);
    return 0;
}

// A change between 50 Hz and another mains value alters the gain range, so the next exposure run
// repositions its index instead of stepping. Modes outside 1 to 6 leave HD1080 as it is.
int zr2A_FlickerLess(int mains, int mode) {
    Flicker60 = mains == 50 ? 1 : mains == 60 ? 2 : 0;
    if (mode == 1 || mode == 2 || mode == 3 || mode == 5 || mode == 6)
        HD1080 = 1;
    else if (mode == 4)
        HD1080 = 0;
    return 0;
}

int zr2A_resetAewbCount() {
    g_work.frameCount = 0;
    return 0;
}

int zr2A_getAgc() {
    return g_work.agc;
}
int zr2A_CheckSensor() {
    return 0;
}
// Ignores its argument, as zr2A_setShutter does: gain and exposure stay with the controller.
int zr2A_setAgc(int) {
    return 0;
}
int zr2A_setShutter(int) {
    return 0;
}
