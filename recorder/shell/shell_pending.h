// Calls into subsystems that are built beside this one and not merged yet (card format and
// corrupted-card flags, overwrite manager, record control, first-recording list, sound mute,
// GPS). Each has the signature its owner declares; shell_pending.cpp holds placeholders that do
// the least their callers need, and goes away when the owners' versions arrive.
#pragma once

// ---- storage management ----
// TODO(build-order): set-up of the overwrite manager.
void Overwrite_Init();
// TODO(build-order): body of the overwrite manager's delete thread "qm:delete".
void* DeleteFileThread(void* arg);
// TODO(build-order): the card format step of write-on.
int SD_Format_Process();
// TODO(build-order): corrupted-card flags of the auto-format models.
int CreateCorruptedSD(int card);
int CheckCorruptedSD(int mode, int card, char* answer);

// ---- record control ----
// TODO(build-order): record off (1: by an error) and its completion (1 when done).
void RecordOff(int by_error);
int Check_RecordOff_Complete();
// TODO(build-order): the record-control notification queue, prepared at write-on.
void record_ctrl_notify_deque_init();
// TODO(build-order): the first-recording-time list's notification switch.
void IFirstMdtList_SetNotify(int on);

// ---- media ----
// TODO(build-order): CSoundThread::SetMute on the running sound thread (nothing without one).
void sound_thread_set_mute(int on);

// ---- sensors ----
// TODO(build-order): DC power dropped (1): the GPS code may re-initialise its receiver.
void gps_notify_powerloss_detect(int on);
// TODO(build-order): 1 when the mounting-angle file is to be backed up at write-on.
int check_deviceInfo_angleInfo_update();
