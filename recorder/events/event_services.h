// What the event detection needs of the layers built on top of it: the alarm outputs (the
// shell's; by power type one is driven through the micro-controller link) and the link to the
// network programs. The start-up sequence installs their functions here; an entry left empty
// does the least its caller needs (see each).
#pragma once

struct st_EVENT_SERVICES {
    // Switches alarm output `channel` (0 or 1) on or off (AlarmOut). Empty: nothing is driven.
    int (*alarm_out)(int channel, int on);
    // vantilecontrol_on_event of the Wi-Fi card control: one event pass has run (MW4200T).
    // Empty: nothing.
    void (*ap_on_event)();
    // check_net_current_temperature of the modem facts: the module temperature last reported.
    // Empty: 0, as before the first report.
    int (*modem_temperature)();
};

// Installs the services (a copy is kept); nullptr clears them all.
void event_set_services(const st_EVENT_SERVICES* services);

// Calls with the documented behaviour of an empty entry.
int event_alarm_out(int channel, int on);
void event_ap_on_event();
int event_modem_temperature();
