// Record control: loaders of start-up and the record on/off step of the supervision loop.
#pragma once

// TODO(build-order): record control is not built yet.
void record_load_StaticParam();
void record_load_ConfigParam();
// Once per supervision-loop pass: applies pending record on/off requests.
void Check_RecordOnoff_Status();
