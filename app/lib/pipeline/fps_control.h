// Per-second frame numbering and frame-rate reduction, run on every captured frame by the video
// pipeline and the picture sub-stream.
#pragma once

#include <sys/time.h>

#include "pipeline.h"

class CFpsControl {
public:
    CFpsControl() = default;

    // Clears the numbering and stores the rates. A target without frames in the keep table of
    // the source rate takes the nearest lower rate that has them (one log line), so a valid
    // setting never records nothing.
    int ResetFPSInfo(int sourceFps, int targetFps);
    // Numbers one captured frame and fills `info`; 0 to keep it, -1 to drop it. Every frame of
    // the first capture second after a reset is dropped and not counted.
    int UpdateFPSInfo(kv_video_frame_info& info, timeval& time);

    int SourceFps() const { return m_source_fps; }
    int TargetFps() const { return m_target_fps; }

private:
    int m_first_sec = 0;  // capture second of the first frame after a reset (0: none yet)
    int m_cur_sec = 0;
    int m_frame_no = 0;  // within the current second
    int m_total = 0;
    int m_source_fps = 30;
    int m_target_fps = 5;
};
