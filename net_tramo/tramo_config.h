// Settings of the notification service as read from "/tmp/net_config.ini": the settings record
// with the five user records that decide who is told what.
#pragma once

#include <stdint.h>

constexpr int TRAMO_USERS = 5;
constexpr const char* TRAMO_CONFIG_PATH = "/tmp/net_config.ini";

// One user (0-4). A user takes part in mail when `email` holds '@', in SMS when `sms` is set.
struct TRAMO_USER_INFO {
    char email[65];
    char sms[65];  // numbers separated by ',' or ';'
    int password;  // 0-9999; 0: commands by mail refused
    int email_notify_gsensor;
    int email_notify_alarm0;
    int email_notify_alarm1;
    int email_notify_alarm2;
    int email_notify_alarm3;
    int email_notify_alarm10;
    int email_notify_alarm21;
    int email_notify_alarm22;
    int email_notify_manual_rec;
    int email_daily;
    int email_alert_ignition_on;
    int email_alert_speed_over;
    int email_alert_sdcard_err;
    int email_alert_sdcard_full;
    int email_alert_manual_rec;
    int email_alert_gsensor;
    int email_alert_alarm0;
    int email_alert_alarm1;
    int email_alert_alarm2;
    int email_alert_alarm3;
    int email_alert_alarm10;
    int email_alert_alarm21;
    int email_alert_alarm22;
    int email_allow_preview;
    int email_allow_original;
    int email_allow_config;
    int sms_alert_ignition_on;
    int sms_alert_speed_over;
    int sms_alert_sdcard_err;
    int sms_alert_sdcard_full;
    int sms_alert_manual_rec;
    int sms_alert_gsensor;
    int sms_alert_alarm0;
    int sms_alert_alarm1;
    int sms_alert_alarm2;
    int sms_alert_alarm3;
    int sms_alert_alarm10;
    int sms_alert_alarm21;
    int sms_alert_alarm22;
};

struct TRAMO_CONFIG {
    int POWERTYPE;
    int CAMERA_MASK;
    int CARPULSETYPE;
    int EVTREC_PRE;
    int EVTREC_POST;
    int ALARMIN0_ENABLE, ALARMIN1_ENABLE, ALARMIN2_ENABLE, ALARMIN3_ENABLE;
    int SIGNAL0_ENABLE, SIGNAL1_ENABLE, SIGNAL2_ENABLE, SIGNAL3_ENABLE;
    int SD_COUNT;
    int SD_P1_INDEX;
    char VERSION[128];
    char VEHICLE_ID[128];
    char DRIVER_ID[128];
    char DR_ID[128];
    int PRESENT_SPEED_UNIT;
    int VENDOR_ID;
    int SERVICE_TYPE;
    char SETTING_INI_VERSION[128];
    char LAST_DRV_TIME[128];
    int NET_3G_ENABLE;
    char NET_3G_DIAL[20];
    char NET_3G_APN[64];
    char NET_3G_USER[64];
    char NET_3G_PASS[64];
    char NET_3G_SMSC[20];
    int NET_3G_AUTH;
    int NET_3G_DONGLE;
    int NET_3G_SERVICETYPE;
    int NET_3G_ATWS46;
    char NET_WIFI_AP[128];
    char NET_WIFI_AUTH[64];
    char NET_WIFI_PASSWORD[128];
    int NET_TRAMO_ENABLE;
    char NET_TRAMO_EMAIL[65];
    char NET_TRAMO_ID[65];
    char NET_TRAMO_PASS[65];
    int NET_TRAMO_USE_SSL;
    char NET_TRAMO_SMTP_SERVER[65];
    int NET_TRAMO_SMTP_USE_AUTH;
    char NET_TRAMO_POP3_SERVER[65];
    int NET_TRAMO_ADMIN_PASSWORD;
    int NET_TRAMO_POP3_CHECK_INTERVAL;  // minutes
    char NET_TRAMO_POLICY_NAME[65];
    char NET_TRAMO_POLICY_NUMBER[65];
    char NET_TRAMO_CONTACT_NAME[65];
    char NET_TRAMO_CONTACT_NUMBER[65];
    char NET_TRAMO_CUSTOM1_TITLE[65];
    char NET_TRAMO_CUSTOM1_VALUE[65];
    char NET_TRAMO_CUSTOM2_TITLE[65];
    char NET_TRAMO_CUSTOM2_VALUE[65];
    char NET_TRAMO_CUSTOM3_TITLE[65];
    char NET_TRAMO_CUSTOM3_VALUE[65];
    char NET_TRAMO_CUSTOM4_TITLE[65];
    char NET_TRAMO_CUSTOM4_VALUE[65];
    int NET_TRACKING_ENABLE;
    char NET_TRACKING_URL[65];
    char NET_TRACKING_ACCOUNT[65];
    char NET_TRACKING_PASSWORD[65];
    int NET_TRACKING_INTERVAL;  // seconds
    TRAMO_USER_INFO users[TRAMO_USERS];
};

// Reads the settings file into `config` (defaults for what is missing or out of range), then
// applies the power-type rule to the alarm-input flags and the default custom titles.
// 0 after the file was read, 1 when it could not be opened.
int tramo_read_config(TRAMO_CONFIG* config, const char* path = TRAMO_CONFIG_PATH);
// The alarm-input flags that the wiring of `POWERTYPE` leaves usable (1 power adapter, 2
// junction box, others none).
void tramo_apply_power_type(TRAMO_CONFIG* config);
// "Policyholder name", "Policy number", "Contact name", "Contact number" as the titles of the
// empty custom fields whose policy or contact value is set.
void tramo_default_titles(TRAMO_CONFIG* config);
