#include "record_ctrl.h"

// TODO(build-order): static record parameters (queue limits, modes).
void record_load_StaticParam() {}
// TODO(build-order): record parameters taken from the settings record.
void record_load_ConfigParam() {}
// TODO(build-order): record on/off state machine.
void Check_RecordOnoff_Status() {}
