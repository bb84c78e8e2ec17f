#include "adc.h"

CAdc::CAdc(int channel, int (*convert)(int)) : m_channel(channel), m_convert(convert) {}
CAdc::~CAdc() {}

// TODO(build-order): open "/dev/dm365_adc" and read the channel with its ioctl requests.
int CAdc::Read(int& value) {
    (void)value;
    (void)m_channel;
    return -1;
}
