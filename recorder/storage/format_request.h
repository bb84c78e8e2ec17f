// Format requests and the format process: once, when the recorder switches to normal writing,
// the format-key window closes, the requests are collected (manual over remote over automatic)
// and a requested format stops recording, formats the card and asks for a restart.
#pragma once

// What the format process needs of the recording engine and of the system log. Those libraries
// are built on top of this one, so the start-up sequence installs them here; an entry left
// empty does nothing (logged once per format).
struct st_FORMAT_HOOKS {
    // record_ctrl_notify_format(run, 0): 0 stops the normal, event and driving dequeuing, 1 lets
    // it run again.
    void (*record_ctrl_notify_format)(int run);
    // RecordOff(flag): recording fully off (flag 0: for a card format).
    void (*record_off)(int flag);
    // queue_flush_all(): every record queue and the driving queue emptied.
    void (*queue_flush_all)();
    // The "SD format" system-log record with the mode, written under the log semaphore.
    void (*log_sd_format)(unsigned mode);
};
// Installs the hooks (a copy is kept); nullptr clears them.
void SD_set_format_hooks(const st_FORMAT_HOOKS* hooks);

// Called once by the boot manager at the switch to normal writing; 0.
int SD_Format_Process();
// Closes the format-key window and returns the format mask (0 none) with the mode.
int SD_Check_FormatRequest(int* mode);
// 1 when both slots have format_reject set, else 0.
int SD_check_format_reject();
// Removes the remote request file (protocol version 4 models).
void SD_format_remove_cmd_files();
// "MANUAL FORMAT", "REMOTE FORMAT", "AUTO FORMAT" or "NONE".
const char* SD_format_mode_name(int mode);
