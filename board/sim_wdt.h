// Simulated hardware watchdog "/dev/watchdog" (WDIOC_SETOPTIONS, WDIOC_KEEPALIVE of
// <linux/watchdog.h>). It never resets the host; tests see the keepalives.
#pragma once

void sim_wdt_register();

// Test side.
int sim_wdt_keepalives();
// Options last set (WDIOS_ENABLECARD after the recorder's open), 0 before.
int sim_wdt_options();
void sim_wdt_reset();
