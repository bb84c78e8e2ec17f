// Simulated ADC "/dev/dm365_adc": a channel-count request and one raw 10-bit reading per
// channel (the requests of bsp_abi.h). Test side: set a channel's level, the channel count, or
// make reads fail.
#pragma once

void sim_adc_register();

// Test side.
// Raw reading of a channel from now on (clamped to 0..1023).
void sim_adc_set(int channel, int raw);
// Channel count the device reports (default 5).
void sim_adc_set_channels(int count);
// While on, every read request fails (EIO).
void sim_adc_fail_reads(int on);
// Start values: 5 channels, the capacitor (2) near full, the temperature sensor (4) at 25 degrees.
void sim_adc_reset();
