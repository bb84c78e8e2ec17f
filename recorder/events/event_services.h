// What the event detection needs of the program's top. The alarm outputs belong to the shell
// (by power type one is driven through the micro-controller link), which the event library
// cannot link, so the start-up sequence installs the driver here once.
#pragma once

struct st_EVENT_SERVICES {
    // Switches alarm output `channel` (0 or 1) on or off (AlarmOut). Empty: nothing is driven.
    int (*alarm_out)(int channel, int on);
};

// Installs the services (null: back to all empty).
void event_set_services(const st_EVENT_SERVICES* services);

// Drives an alarm output through the installed driver; 0 when there is none.
int event_alarm_out(int channel, int on);
