// Simulated LED controller "/dev/led_ctrl" and LED-class sysfs attributes
// ("/sys/class/leds/<led>/{trigger,delay_on,delay_off,brightness}"). Every request is kept in a
// time-stamped trace for tests.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

enum en_SIM_LED_KIND {
    SIM_LED_SET = 1,          // LED request: name, on, off, count
    SIM_LED_HE910 = 2,        // 3G module power line: on = value
    SIM_LED_HE910_STATE = 3,  // power line query: on = the answer
    SIM_LED_SYSFS = 4,        // sysfs write: name = LED, attr, value
    SIM_LED_WORD = 5,         // text word written to the controller ("he910 on", "de910"): value
};

struct sim_led_event_t {
    int64_t time_us;  // CLOCK_MONOTONIC
    int kind;
    std::string name;
    int on = 0;
    int off = 0;
    int count = 0;
    std::string attr;
    std::string value;
};

// Registers the controller and the sysfs attributes of the board's LEDs.
void sim_led_register();

// Test side.
std::vector<sim_led_event_t> sim_led_trace();
// Forgets the trace and switches the power line off.
void sim_led_clear_trace();
// State of the 3G module power line as the controller reports it.
int sim_led_he910_power();
