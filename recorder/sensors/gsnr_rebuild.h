// Second alignment of the G-sensor stream (groups of ten samples that never straddle a second,
// each given out with the two samples before and the two after it) and the parking-mode detector
// that watches the finished groups. Both run on the G-sensor thread inside the processing
// strategy's block handling.
#pragma once

#include "sensor_records.h"

class CGSnrTrig;

// Finished groups waiting for the caller, oldest first; the owner clears it with the rebuild
// state. A block finishes at most five groups (two at a second change), so a caller that drains
// after every block never fills it.
constexpr int GSNR_GROUP_QUEUE = 8;
struct st_GsnrGroupQueue {
    int head;
    int count;
    st_GsnrData10Hz_5P group[GSNR_GROUP_QUEUE];
};

// Feeds the ten samples of one block; every group finished during the call is added to `q`.
// Returns the number added.
int gdata_rebuild(GsnrData10Hz* in, st_GData10Hz_5P_Buf* buf, st_GsnrGroupQueue* q);
// Takes the oldest finished group into `out`: 1, or 0 when none is waiting.
int gdata_rebuild_take(st_GsnrGroupQueue* q, st_GsnrData10Hz_5P* out);

enum { PARKING_ACTION_SHUTDOWN = 0, PARKING_ACTION_RECORD_MODE = 1 };

class CParkingMode {
public:
    CParkingMode();
    ~CParkingMode();
    CParkingMode(const CParkingMode&) = delete;
    CParkingMode& operator=(const CParkingMode&) = delete;

    // One finished group; 0.
    int Process(st_GsnrData10Hz_5P* group);
    void Update(st_GsnrData10Hz_5P* group);
    void Action();

    int Mode() const { return m_mode; }
    int QuietCount() const { return m_quiet; }
    int Limit() const { return m_limit; }
    int ActionType() const { return m_actionType; }
    int ShutdownFired() const { return m_shutdown; }

private:
    void ProgramWakeUp();

    int m_mode = 0;      // 0 driving, 1 parking
    int m_prevMode = 0;  // the mode after the last Process
    int m_limit = 0;     // quiet samples before parking; 0 switches the detector off
    int m_gValue = 0;    // movement threshold, mg
    int m_shutdown = 0;
    int m_actionType = PARKING_ACTION_RECORD_MODE;
    CGSnrTrig* m_parkTrig = nullptr;
    CGSnrTrig* m_driveTrig = nullptr;
    int m_quiet = 0;
};
