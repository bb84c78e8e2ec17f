// Record control: loaders of start-up and the record on/off step of the supervision loop.
#pragma once

// TODO(build-order): record control is not built yet.
void record_load_StaticParam();
void record_load_ConfigParam();
// Once per supervision-loop pass: applies pending record on/off requests.
void Check_RecordOnoff_Status();

// TODO(build-order): the record mode (0 nothing, 1 continuous, 2 event, 3 event plus continuous
// key frames, 4 continuous and event) as the enqueue side reads it; only the word is kept.
int record_Get_record_mode();
void record_Set_record_mode(int mode);
// TODO(build-order): key frames carry 0 ms in their frame record while this is 1; only the word
// is kept (values other than 0 and 1 leave it unchanged).
int record_timestamp_modify_Get_enable();
void record_timestamp_modify_Set_enable(int on);
