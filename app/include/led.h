// The board's LED controller "/dev/led_ctrl": named LEDs lit, switched off or blinked by the
// driver itself, and the 3G module's power line.
#pragma once

class CLed {
public:
    CLed();
    ~CLed();
    CLed(const CLed&) = delete;
    CLed& operator=(const CLed&) = delete;

    // (1, 0, 0) on, (0, 0, 0) off, (on ms, off ms, -1) endless blinking. 0 or a negative result;
    // a name of 128 characters or more gives -1.
    int SetLED(char const* name, int on, int off, int count);
    // Switches the 3G module's power line; 0 or a negative result.
    int SetHE910(int on);
    // 1 when the driver answers non-zero (power line on), else 0; -1 when the device is not open
    // or refuses the request.
    int HE910PowerMonitor();
    // Writes `trigger` into "/sys/class/leds/<led>/trigger"; 0, or -1 for a bad name or a failed
    // write.
    int InitTrig(char const* led, char const* trigger);

    bool IsOpen() const { return m_fd >= 0; }

private:
    int m_fd;
};
