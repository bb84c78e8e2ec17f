// GPS receiver thread ("qm:gps", thread id 18) and its loaders.
#pragma once

// TODO(build-order): the GPS subsystem is not built yet.
// Thread entry; the argument points to the GPS port's SERIALEnv record.
void* GpsThread(void* arg);
void gps_load_StaticParam();
void gps_load_ConfigParam();
