// Driving packet builder: start-up set-up.
#pragma once

// TODO(build-order): the driving packet builder is not built yet.
void initDrvFileType();
// Empties the driving-packet collector.
void reset_drv_data_queue();
