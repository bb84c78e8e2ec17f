// ADC channels of the board ("/dev/dm365_adc") and the LM26 temperature conversion.
#pragma once

class CAdc {
public:
    // Opens the device and asks for its channel count; failures are logged and leave an object
    // whose every Read fails.
    CAdc(int channel, int (*convert)(int));
    ~CAdc();
    CAdc(const CAdc&) = delete;
    CAdc& operator=(const CAdc&) = delete;
    // 0 with the (converted) reading in `value`, or -1.
    int Read(int& value);
    void SetConvert(int (*convert)(int)) { m_convert = convert; }

private:
    int (*m_convert)(int);
    int m_channels = 0;
    int m_channel;
    int m_fd = -1;
};

// Degrees Celsius of a 10-bit reading of the LM26 channel, clamped to -50..150.
float Adc2Temp(int raw);
// Degrees Celsius of an LM26 output voltage (millivolts), from its table.
float VTemp2Temp(int millivolts);
// Millivolts at the sensor for a 10-bit reading (1.8 V full scale behind a 2640/1820 divider).
int Adc2SensorMv(int raw);
