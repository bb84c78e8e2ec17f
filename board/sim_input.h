// Simulated key input "/dev/input/event0": the reset key (2), the record key (3) and the DC
// power signal (4, pressed while DC is down). Readers get the host's struct input_event records
// (a key event, then a sync event) and the key-state bitmap (EVIOCGKEY).
// The simulated board feeds it through a FIFO at DR_ROOT/dev/input/event0 when one exists: the
// layer reads that FIFO by itself, so the key state follows it even while no thread reads keys.
#pragma once

// Registers the device with the layer.
void sim_input_register();

// Test side.
// The key goes down (value 1) or up (0): every open reader gets the events, the bitmap follows.
void sim_input_key(int code, int value);
// Current state of a key in the bitmap (0 or 1).
int sim_input_key_state(int code);
// Every key up, without events.
void sim_input_reset();
