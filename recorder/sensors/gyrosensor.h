// The gyro device (twin of CGSensor) and the flat function interface the gyro thread uses.
#pragma once

#include "gsensor.h"

class CGyroSensor : public CMotionSensor {
public:
    CGyroSensor() : CMotionSensor("GYRO", "CGyroSensor") {}
    ~CGyroSensor();

    // Read-write, non-blocking, close-on-exec. 0, or the negative descriptor.
    int Open(const char* path);
    int Read(GyroData10Hz* block);
    int Read(GyroData9Hz* block);
    using CMotionSensor::Read;
    // As the base, with the gyro's own line when no device is open.
    int Stop();
};

// Allocates and opens; NULL when the open fails.
CGyroSensor* GyroSensor_Create(const char* path);
int GyroSensor_Destroy(CGyroSensor* obj);
int GyroSensor_Start(CGyroSensor* obj);
int GyroSensor_Stop(CGyroSensor* obj);
int GyroSensor_Read10Hz(CGyroSensor* obj, GyroData10Hz* block);
int GyroSensor_Read9Hz(CGyroSensor* obj, GyroData9Hz* block);
int GyroSensor_Read(CGyroSensor* obj, short* x, short* y, short* z);
