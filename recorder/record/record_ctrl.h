// Record control: the record mode and per-channel record parameters, the parking state, the
// time-stamp rule, the dequeue flags with which other subsystems stop and restart the record
// and driving writers, and recording on/off.
//
// Every flag is a single word read once per pass by the record and driving threads. The stops by
// a close target, the stop request and the restart that withdraws them take one short lock (never
// held across a card write): a restart never lands between a writer's reading of the target and
// its stop.
#pragma once

#include <stdint.h>

// Record parameters of one video channel (read by the file creation).
struct st_REC_CH_PARAM {
    int32_t record_type;  // 0 off, 1..4 the channel's record type
    int32_t resolution;
    int32_t width;
    int32_t height;
    int32_t fps;
    int32_t bitrate;
    int32_t reserved;
};
struct st_REC_PARAM {
    int32_t video_ch_cnt;
    int32_t parking_mode_enable;  // the setting
    st_REC_CH_PARAM ch[2];
};

// ---- mode and parameters ---------------------------------------------------------------------
// Clears the record and drive control blocks and sets the video channel count to 2.
void record_load_StaticParam();
// Mode, parameters, parking and time-stamp rules from the loaded settings.
void record_load_ConfigParam();
void record_Cleanup();
// The record mode (0 nothing, 1 continuous, 2 event, 3 event plus continuous key frames, 4
// continuous and event).
int record_Get_record_mode();
void record_Set_record_mode(int mode);
const st_REC_PARAM* record_GetParam();
int record_config_Get_max_video_ch_cnt();
void record_config_Set_max_video_ch_cnt(int n);
int record_config_Get_parking_mode_enable();
void record_config_Set_parking_mode_enable(int on);
// Key frames carry 0 ms in their frame record while this is 1 (only 0 and 1 are taken).
int record_timestamp_modify_Get_enable();
void record_timestamp_modify_Set_enable(int on);
void record_func_parking_init();
void record_func_timestamp_modify_init();

// ---- parking ---------------------------------------------------------------------------------
int record_parking_Get_enable();
void record_parking_Set_enable(int on);
int record_parking_Get_detect_status();
int record_parking_Set_detect_status(int detected);  // returns the current value
int record_parking_Get_process_status(int channel);  // channel 0 or 1
void record_parking_Set_process_status(int channel, int value);
// The parking detector's report on every change; 0.
int record_notify_parking_detect(int detected);

// ---- dequeue control -------------------------------------------------------------------------
int record_ctrl_Get_deque_normal_enable();
int record_ctrl_Set_deque_normal_enable(int v);
int record_ctrl_Get_deque_event_enable();
int record_ctrl_Set_deque_event_enable(int v);
int record_ctrl_Get_deque_network_enable();
int record_ctrl_Set_deque_network_enable(int v);
int record_ctrl_Get_deque_change_lock();
int record_ctrl_Set_deque_change_lock(int v);
int record_ctrl_Get_request_close_time();
int record_ctrl_Set_request_close_time(int v);
int record_ctrl_Get_request_deque_stop();
int record_ctrl_Set_request_deque_stop(int v);
int drive_ctrl_Get_deque_normal_enable();
int drive_ctrl_Set_deque_normal_enable(int v);
int drive_ctrl_Get_deque_change_lock();
int drive_ctrl_Set_deque_change_lock(int v);
int drive_ctrl_Get_request_close_time();
int drive_ctrl_Set_request_close_time(int v);
int drive_ctrl_Get_request_deque_stop();
int drive_ctrl_Set_request_deque_stop(int v);

// A close target as a writer read it: the target (0: none) and the request it belongs to, which
// changes with each new target and with the restart that withdraws it.
struct st_CLOSE_REQ {
    int target;
    unsigned gen;
};
enum { DEQUE_SIDE_NORMAL = 0, DEQUE_SIDE_EVENT = 1, DEQUE_SIDE_DRIVE = 2 };
// The close target of the record writers (normal, event) and of the driving writer.
st_CLOSE_REQ record_ctrl_close_request();
st_CLOSE_REQ drive_ctrl_close_request();
// A writer stops its side's dequeuing for the close target it read: 1 when that target still
// stands and the side is now off; 0 when it was withdrawn or replaced meanwhile (the side goes
// on, the writer carries on as without a target).
int record_ctrl_stop_side_for(int side, st_CLOSE_REQ req);

// Stop request of a settings change: close target now + 2 s for the record and driving
// writers; returns the target, or 0 when a stop is already requested.
int record_ctrl_notify_deque_stop();
// The same at a given time (tests).
int record_ctrl_notify_deque_stop_at(long now);
// Record thread, once per pass: evaluates a pending stop request.
void record_ctrl_update_deque_status();
// Driving writer thread, once per pass.
void drive_ctrl_update_deque_status();
// 1 when the normal, event and drive deques are all disabled.
int Check_DequeAllStop();
// The deques on again: the close targets and any stop request not yet taken are withdrawn.
void record_ctrl_notify_deque_run(int unused);
// Boot phase change: enables the deques not held by a change lock.
void record_ctrl_notify_deque_init();
// Card format: run = 1 enables, anything else disables and locks.
void record_ctrl_notify_format(int run, int unused);

// ---- recording on and off --------------------------------------------------------------------
void RecordOn();
void RecordOff(int soft);
// A pulled card: the soft stop, reported for a recording that ran when the card went even if a
// writer, seeing the invalid card first, has already stopped it without a word. Nothing when
// nothing recorded.
void RecordOffCardGone(int was_recording);
// The supervision loop's decision every pass.
void Check_RecordOnoff_Status();
// 1 (logged) once recording is off and every recording and driving file is closed.
int Check_RecordOff_Complete();
// 1 (logged) when no recording or driving file is open.
int Check_RecordClose_Complete();

// ---- queries ---------------------------------------------------------------------------------
// Whether second t counts as recorded (driving packet).
int IsSystemRecordStatus(long t);
// 1 when `offset` (seconds from the network event) is one of the network picture timings.
int check_image_timimg(int offset);

void record_Set_disable_recOn(int v);
int record_Get_disable_recOn();
int record_change_status(int s);
int UmountOnRecord();
void InitRecordFileID();
