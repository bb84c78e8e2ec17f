/*
 * Thins a captured video stream to a lower frame rate by numbering the frames of each second and
 * looking each number up in a fixed table. ResetFPSInfo stores the rates and clears the counters;
 * UpdateFPSInfo then takes the captured frames in order, and its result tells whether a frame goes
 * on. Both work on the same counters without a lock, so they need one thread or a lock outside.
 */
#include "fps_control.h"

#include "dr_log.h"

namespace {

constexpr int kSlots = 30;
constexpr int kRows = 11;

// Row of the keep tables for each target rate 0 to 31 (row 0 keeps nothing).
constexpr int kRowOfTarget[32] = {0, 1, 2, 3, 4, 5, 0, 0, 0, 0, 6, 0, 7, 0, 0,  8,
                                  0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 10, 0};

// Rows follow kRowOfTarget, slots the frame number within the second. A row that keeps anything
// must have 1 in slot 0, because has_frames looks only there.
constexpr unsigned char kKeep30[kRows][kSlots] = {
    {0},                                                                          // none
    {1},                                                                          // 1
    {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},                             // 2
    {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},              // 3
    {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1},        // 4
    {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1},  // 5
    {1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0},
    {0},  // 12: not from a 30 fps source
    {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0},
    {0},  // 25: not from a 30 fps source
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
};

constexpr unsigned char kKeep25[kRows][kSlots] = {
    {0},                                                                          // none
    {1},                                                                          // 1
    {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},                                      // 2
    {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1},                          // 3
    {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1},                    // 4
    {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},              // 5
    {1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1, 0, 1},        // 10
    {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1},  // 12 (13 frames)
    {1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1},  // 15
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},  // 25
    {0},  // 30: not from a 25 fps source
};

// A source rate other than 30 uses the 25 fps table. With source 30 and target 10, row 6 keeps
// frames 0, 3, 6 and so on up to 27; a frame numbered 30 or higher is dropped.
bool kept(int source, int target, int frame) {
    if (target < 0 || target > 31 || frame < 0 || frame >= kSlots) return false;
    int row = kRowOfTarget[target];
    return (source == 30 ? kKeep30 : kKeep25)[row][frame] != 0;
}

bool has_frames(int source, int target) {
    return target >= 0 && target <= 31 && kept(source, target, 0);
}

}  // namespace

int CFpsControl::ResetFPSInfo(int sourceFps, int targetFps) {
    m_first_sec = m_cur_sec = m_frame_no = m_total = 0;
    m_source_fps = sourceFps;
    // Capped at the last index of kRowOfTarget, then stepped down: source 30 with target 25 meets
    // only empty rows until 15. A target of 0 or less stays as given and keeps nothing.
    int use = targetFps > 31 ? 31 : targetFps;
    while (use > 0 && !has_frames(sourceFps, use)) --use;
    if (use != targetFps)
        LOG_I("frame rate %d has no keep row for a %d fps source, using %d\n", targetFps, sourceFps, use);
    m_target_fps = use;
    return 0;
}

int CFpsControl::UpdateFPSInfo(kv_video_frame_info& info, timeval& time) {
    int sec = (int)time.tv_sec;
    if (m_first_sec == 0) {
        m_first_sec = m_cur_sec = sec;
        m_frame_no = 0;
    }
    // info stays untouched on this path; later frames fill it even when they are dropped.
    if (sec == m_first_sec) return -1;
    if (sec != m_cur_sec) {
        m_cur_sec = sec;
        m_frame_no = 0;
    }
    info.sec = (uint32_t)time.tv_sec;
    info.usec = (uint32_t)time.tv_usec;
    info.frame_no = m_frame_no;
    info.total = m_total;
    bool keep = kept(m_source_fps, m_target_fps, m_frame_no);
    // Dropped frames advance both counters too, since the table slots count captured frames, not
    // kept ones.
    m_frame_no++;
    m_total++;
    return keep ? 0 : -1;
}
