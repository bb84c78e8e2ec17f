// Temperature control: once a second the board temperature (ADC channel 4) and the modem
// temperature reported by the network program drive two hysteresis machines. The 3G machine
// switches the modem off when the board is hot, back on once it cooled, and shuts the recorder
// down when it is too hot; the AP machine (MW4200T) switches the Wi-Fi SD card's access point.
// A new state takes effect only once it has been seen for the confirmation time. Every step
// takes its time as input.
#pragma once

#include "adc.h"  // Adc2Temp: the board sensor's reading to degrees

#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>

class CAdc;

// 3G states (the numbers are written into the temperature log records; never renumber).
enum { Temp_State_3g_On = 0, Temp_State_3g_Off = 1, Temp_State_PowerOff = 2, Temp_State_3g_On_byEvent = 3 };
// AP states (likewise).
enum { Temp_State_ap_On = 0, Temp_State_ap_Off = 1 };

struct st_Temp_Ctrl_3g {
    float temp_sensor;
    float temp_3g;
    uint32_t state;
    uint32_t next_state;
    int changing;
    int count;
    int duration;  // ms since the candidate appeared
    int start_sec, start_usec;
    uint32_t ctrlOn;
    float T_3g_off;
    float T_3g_on;
    float T_pw_off;
    uint32_t interval;
    int dur;       // confirmation time, ms
    int net_idle;  // MW4200T: reads without network activity in the on-by-event state
};

struct st_Temp_Ctrl_ap {
    float temp_sensor;
    float temp_3g;
    uint32_t state;
    uint32_t next_state;
    int changing;
    int count;
    int duration;
    int start_sec, start_usec;
    uint32_t ctrlOn;
    float T_ap_off;
    float T_ap_on;
    uint32_t interval;
    int dur;
};

struct st_Temp_State_Handle {
    CAdc* adc;
    st_Temp_Ctrl_3g* ctrl3g;
    st_Temp_Ctrl_ap* ctrlAp;
};

const char* temp_3g_state_name(uint32_t s);
const char* temp_ap_state_name(uint32_t s);

int temperature_init(st_Temp_State_Handle* h);
void temperature_close(st_Temp_State_Handle* h);
// One read and one step of both machines at the time of day; the board temperature as an
// integer, or -1 when skipped.
int temperature_read(st_Temp_State_Handle* h, long now);
// The same with the time given.
int temperature_read_at(st_Temp_State_Handle* h, const timeval& now);
// The same with the confirmation times measured on `mono` (a steady clock a time set does not
// move); `now` stamps the log lines.
int temperature_read_at(st_Temp_State_Handle* h, const timeval& now, const timeval& mono);

st_Temp_Ctrl_3g* temperature_3g_init();
st_Temp_Ctrl_ap* temperature_ap_init();
// One step; temps[0] board, temps[1] modem.
void temperature_3g_process(st_Temp_Ctrl_3g* c, const float temps[2], const timeval* now);
void temperature_ap_process(st_Temp_Ctrl_ap* c, const float temps[2], const timeval* now);

void check_3g_state_change_On(st_Temp_Ctrl_3g* c, uint32_t d, float t, const timeval* now);
int check_3g_state_change_Update(st_Temp_Ctrl_3g* c, float t, const timeval* now);
void check_3g_state_change_Stop(st_Temp_Ctrl_3g* c);
void temperature_3g_change_action(st_Temp_Ctrl_3g* c);
void check_ap_state_change_On(st_Temp_Ctrl_ap* c, uint32_t d, float t, const timeval* now);
int check_ap_state_change_Update(st_Temp_Ctrl_ap* c, float t, const timeval* now);
void check_ap_state_change_Stop(st_Temp_Ctrl_ap* c);
void temperature_ap_change_action(st_Temp_Ctrl_ap* c);

// Hourly temperature log on the first card (DBG_DEV_TEMP_DUMP_ENABLE).
void dbg_temp_dump_init();
void dbg_temp_dump_start();
void dbg_temp_dump_stop();
int dbg_temp_dump_open(long t);
void dbg_temp_dump_write(long t, float board, float modem);
int dbg_temp_dump_running();


