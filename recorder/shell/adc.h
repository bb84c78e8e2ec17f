// ADC channels of the board.
#pragma once

// TODO(build-order): the ADC reader is not built yet; reads fail.
class CAdc {
public:
    CAdc(int channel, int (*convert)(int));
    ~CAdc();
    CAdc(const CAdc&) = delete;
    CAdc& operator=(const CAdc&) = delete;
    // 0 with the (converted) reading in `value`, or -1.
    int Read(int& value);
    void SetConvert(int (*convert)(int)) { m_convert = convert; }

private:
    int m_channel;
    int (*m_convert)(int);
};
