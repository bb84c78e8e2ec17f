/*
 * Derives picture size, bit rate and frame rate for the encoder from small fixed tables. Sizes are
 * looked up by channel and code together, and the height also depends on the video standard in the
 * global state. The bit rate starts from a base for 30 frames per second, is split into a
 * key-frame and a predicted-frame share, and is put together again for the wanted rate. Unknown
 * codes are logged and give 0 from the lookups.
 */
#include "encoder_config.h"

#include "dr_log.h"
#include "global_data.h"

namespace {

int video_std() {
    return gbl ? static_cast<int>(GetGlobalSystem()->GetVideoSTD()) : 0;
}

struct ResRow {
    int code;
    int channel;
    int width;
    int height_525;  // video standard 0
    int height_625;  // any other video standard
};

const ResRow kResolutions[] = {
    {0, 0, 1280, 720, 720}, {1, 0, 640, 480, 480}, {2, 0, 320, 240, 240}, {6, 0, 1920, 1088, 1088},
    {3, 1, 720, 480, 576},  {4, 1, 720, 240, 288}, {5, 1, 352, 240, 288},
};

// Both fields must match: code 3 exists on channel 1 only, so asking for it on channel 0 returns
// null.
const ResRow* find_resolution(int channel, int code) {
    for (const ResRow& r : kResolutions)
        if (r.code == code && r.channel == channel) return &r;
    return nullptr;
}

// Base bit rate for 30 frames per second, by quality 0-2.
struct RateRow {
    int code;
    int rate[3];
};

const RateRow kBaseRates[] = {
    {0, {3145728, 4194304, 5242880}}, {1, {1048576, 1572864, 2097152}}, {3, {1048576, 1572864, 2097152}},
    {2, {314572, 419430, 524288}},    {4, {614400, 819200, 1048576}},   {5, {307200, 409600, 512000}},
    {6, {5242880, 6291456, 7340032}},
};

}  // namespace

int config_getWidth(int channel, int code) {
    const ResRow* r = find_resolution(channel, code);
    if (!r) {
        LOG_D("resolution width error. channel:%d, resolution%d\n", channel, code);
        return 0;
    }
    return r->width;
}

int config_getHeight(int channel, int code) {
    int std = video_std();
    const ResRow* r = find_resolution(channel, code);
    if (!r) {
        LOG_D("resolution width error. channel:%d, resolution%d, videostd%d\n", channel, code, std);
        return 0;
    }
    return std == 0 ? r->height_525 : r->height_625;
}

int get_baseBitrate(int quality, int code) {
    if (quality >= 0 && quality <= 2) {
        for (const RateRow& r : kBaseRates)
            if (r.code == code) return r.rate[quality];
    }
    dr_log_printf("quality bitrate error. quality:%d, resolution%d\n", quality, code);
    return 0;
}

int get_base_Iframe_Bitrate(int base) {
    return static_cast<int>(base * 0.2 + 1);
}

int get_base_Pframe_Bitrate(int base) {
    return static_cast<int>(base * 0.8 / 29 + 1);
}

// One key frame's share plus one predicted frame's share per further frame.
int config_getBitrate(int quality, int code, int fps) {
    // With quality 1 and code 0 the base is 4194304, the shares are 838861 and 115705, and 15
    // frames give 838861 + 14 * 115705 = 2458731. An unknown quality or code gives base 0 and
    // shares of 1, so the result is the minimum rate, not 0.
    int base = get_baseBitrate(quality, code);
    int i_rate = get_base_Iframe_Bitrate(base);
    int p_rate = get_base_Pframe_Bitrate(base);
    long long rate = static_cast<long long>(i_rate) + static_cast<long long>(p_rate) * (fps - 1);
    dr_log_printf("bitrate %d, i-frame rate %d, p-frame rate %d, calc rate %d\n", base, i_rate, p_rate,
                  static_cast<int>(rate));
    // Small pictures at low rates end up here: code 2, quality 0 at 5 frames gives 62915 + 4 *
    // 8678 = 97627, which is raised to 102400.
    if (rate < ENC_MIN_BITRATE) {
        LOG_D_RED("Bitrate Force Up %d to %d\n", static_cast<int>(rate), ENC_MIN_BITRATE);
        rate = ENC_MIN_BITRATE;
    }
    return static_cast<int>(rate);
}

int config_sourceFps(int height) {
    // Rounds up to a multiple of 16, so a height of 280 becomes 288 and counts as 25 frames per
    // second, while 240 stays 240 and gives 30.
    const int rows = (height + 15) & ~15;  // the capture works on whole macroblock rows
    return rows == 288 || rows == 576 ? 25 : 30;
}

int config_keptFps(int sourceFps, int targetFps) {
    // The rates with a keep row in the frame-rate control's tables.
    static const int kFrom30[] = {1, 2, 3, 4, 5, 10, 15, 30};
    // Both lists must stay in ascending order, because the loops keep the last entry that fits. A
    // target of 12 keeps 12 here but only 10 from a 30 source; a target of 30 keeps 25 here. Every
    // source rate other than 30 uses this list.
    static const int kFrom25[] = {1, 2, 3, 4, 5, 10, 12, 15, 25};
    int kept = 0;
    if (sourceFps == 30) {
        for (int r : kFrom30)
            if (r <= targetFps) kept = r;
    } else {
        for (int r : kFrom25)
            if (r <= targetFps) kept = r;
    }
    return kept;
}
