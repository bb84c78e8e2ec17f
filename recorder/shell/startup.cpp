#include "startup.h"

#include <fcntl.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "adc.h"
#include "alarm.h"
#include "board.h"
#include "boot_mgr.h"
#include "button_thread.h"
#include "card_unmount.h"
#include "card_work_move.h"
#include "corrupt_flag.h"
#include "dbg.h"
#include "dr_log.h"
#include "drive_write.h"
#include "drv_packet.h"
#include "encoder.h"
#include "event.h"
#include "event_services.h"
#include "card_poweroff.h"
#include "first_mdt_list.h"
#include "format_request.h"
#include "overwrite.h"
#include "record_ctrl.h"
#include "record_queue.h"
#include "record_services.h"
#include "watchdog.h"
#include "global_data.h"
#include "gps.h"
#include "gsnr.h"
#include "gsnr_process.h"
#include "gsnr_services.h"
#include "gst_buffer.h"
#include "gyro.h"
#include "identity_files.h"
#include "ipc.h"
#include "led_pattern.h"
#include "lock.h"
#include "log_records.h"
#include "thread.h"
#include "manual_time.h"
#include "micom.h"
#include "micom_protocol.h"
#include "micom_signal.h"
#include "model.h"
#include "net_cmd_api.h"
#include "net_modem.h"
#include "net_process.h"
#include "net_service.h"
#include "process_sem.h"
#include "record_ctrl.h"
#include "record_queue.h"
#include "record_thread.h"
#include "rtc.h"
#include "settings_network.h"
#include "disk_check.h"
#include "sd_card.h"
#include "settings_source.h"
#include "signals.h"
#include "sound.h"
#include "state_monitor.h"
#include "state_services.h"
#include "sys_log.h"
#include "system_config.h"
#include "timer.h"
#include "vantile_control.h"
#include "vendor_rules.h"
#include "version.h"
#include "version_print.h"
#include "watchdog.h"

pthread_t thread_timer, thread_state_monitor, thread_alarm, thread_led, thread_gps, thread_gyro,
    thread_encoder, thread_record, thread_drive_write;

namespace {
int g_arg_zero = 0;
int g_arg_one = 1;
SERIALEnv g_gps_env;

void step(int n, const char* what) {
    LOG_I("start-up step %d: %s\n", n, what);
}

// The plain threads that started; the shutdown joins them once they have ended.
pthread_t* g_started[9];
int g_started_count = 0;

// Plain recorder thread: 128 KiB stack, named right after creation. A failure is printed with
// the thread's role and start-up goes on without it.
void start_thread(pthread_t* out, void* (*body)(void*), void* arg, const char* name, const char* role) {
    int rc = recorder_thread_create(out, body, arg, name);
    if (rc != 0) {
        dr_log_printf("Failed to pthread_create()... %s, %d\n", role, rc);
        return;
    }
    if (g_started_count < (int)(sizeof g_started / sizeof g_started[0])) g_started[g_started_count++] = out;
}

int sd_card_count_service() {
    return SD_get_diskMgr()->mount_count;
}
int sd_check_ro_mount_service(int slot) {
    return SD_check_ro_mount(SD_get_diskMgr(), slot);
}
// Before the process ends for a card whose block device did not appear: the hardware watchdog
// handle is closed and the LEDs go off.
void card_reboot_prepare() {
    if (hw_wdt_is_open()) hw_wdt_close();
    LedProcess(0);
}
int remove_file_service(const char* path) {
    return _remove(path);
}
void fs_sync_service() {
    dbg_sync(__func__, __LINE__);
}
}  // namespace

bool startup_threads_join(int wait_ms) {
    // On the monotonic clock: a clock set meanwhile must not stretch or cut the wait.
    const long long until = thread_monotonic_ms() + wait_ms;
    bool all = true;
    for (int i = 0; i < g_started_count; i++) {
        if (thread_join_until(*g_started[i], until) != 0) {
            // Still running after the thread-end wait: leave it to the process exit.
            pthread_detach(*g_started[i]);
            all = false;
        }
    }
    g_started_count = 0;
    return all;
}

[[noreturn]] void app_exit() {
    cleanup_record_queue();
    hw_wdt_close();
    LOG_I("recorder exit: start-up stopped, status 0\n");
    exit(0);
}
// The recording engine's format notice without its unused argument.
void format_notify_service(int run) {
    record_ctrl_notify_format(run, 0);
}
// Event detection on or off, through the operations the event thread installs.
int event_change_status_service(int on) {
    return record_event_api()->event_change_status(on);
}


void global_state_setup() {
    gbl = new GlobalData();
    memset(&SYS, 0, sizeof SYS);
    process_sem_init();
    sys_log_sem_init();
    sem_init(get_sem_gbl_gyro(), 0, 1);
    (void)get_sem_dbg();  // ready since the program loaded
    gyro_queue_clear();
    drv_set_gyro_source(gyro_queue_drv_get_data);
    clear_boot_mgr();
    clear_log_temp_buffer();
    reset_drv_data_queue();
    gbl_set_start_values(gbl);
    thread_wdt_ctx_clear();
    data_wdt_ctx_clear();
    model_init();
    net_process_complete_sd_access = 0;
    IFirstMdtListCtx_Clear();

    st_STATE_SERVICES services;
    memset(&services, 0, sizeof services);
    services.remove_file = remove_file_service;
    services.log_cfg_update = make_log_cfg_update;
    services.log_time_set = make_log_time_set;
    services.sd_card_count = sd_card_count_service;
    services.sd_check_ro_mount = sd_check_ro_mount_service;
    services.mount_check = MountCheck;
    services.rtc_settime = kelmar_settime;
    services.fs_sync = fs_sync_service;
    services.net_zlx_enable = Check_NetZLX_enable;
    services.card_identity = SD_card_identity;
    state_set_services(&services);
    settings_set_boot_timing_hooks(kv_set_app_start_time, kv_set_buf_on_time);
    SD_set_reboot_prepare(card_reboot_prepare);
    // Storage is built below the recording engine, the shell and the events: it reaches them
    // through these tables.
    st_FORMAT_HOOKS format_hooks;
    format_hooks.record_ctrl_notify_format = format_notify_service;
    format_hooks.record_off = RecordOff;
    format_hooks.queue_flush_all = queue_flush_all;
    format_hooks.log_sd_format = make_log_sd_format;
    SD_set_format_hooks(&format_hooks);
    st_POWEROFF_HOOKS poweroff_hooks;
    poweroff_hooks.on_time = boot_mgr_get_on_time;
    poweroff_hooks.record_off_complete = Check_RecordOff_Complete;
    SDCardPowerOff_SetHooks(&poweroff_hooks);
    st_OVERWRITE_SERVICES overwrite_services;
    overwrite_services.record_off = RecordOff;
    overwrite_services.event_change_status = event_change_status_service;
    overwrite_services.on_remove_mdt = IFirstMdtList_OnRemoveMdt;
    overwrite_services.wdt_register = thread_wdt_register;
    overwrite_services.wdt_update = thread_wdt_update;
    ow_set_services(&overwrite_services);
    st_WORK_MOVE_SERVICES work_move_services;
    work_move_services.taken_off = card_taken_off;
    work_move_services.io_begin = card_io_begin;
    work_move_services.io_end = card_io_end;
    card_work_set_services(&work_move_services);
    // The sensors are built below the event detection: the G-sensor thread gets its strategy here.
    st_GSNR_SERVICES gsnr_services;
    gsnr_services.proc_create = gsnr_proc_create;
    gsnr_set_services(&gsnr_services);
    // And the event detection below the network link.
    st_EVENT_SERVICES event_services{};
    event_services.alarm_out = AlarmOut;
    event_services.ap_on_event = vantilecontrol_on_event;
    event_services.modem_temperature = check_net_current_temperature;
    event_set_services(&event_services);
    dbg_set_event_raiser(gblSetEventStatus_ex2);
    micom_set_event_raiser(gblSetEventStatus_ex2);
    // Speed from pulses needs the micro-controller's protocol generation.
    CGlobalCurData::SetProtocolVersionSource(micom_current_protocol_version);
}

void system_init_2SD() {
    update_vendor_info();
    kv_setup_timezone(SYS.usr_cfg.time_offset, &SYS.usr_cfg.dst_data);
    check_current_time("[APPLICATION START]");
    for (int id = 0; id < EVENT_ID_COUNT; id++) {
        memset(&event_config[id], 0, sizeof event_config[id]);
        load_event_config(id, &event_config[id]);
    }
    SYS.video_standard = SYS.usr_cfg.videostd;
    GetGlobalSystem()->SetVideoSTD((unsigned)SYS.usr_cfg.videostd);
    if (SYS.usr_cfg.dbg_dev_gps_time_sync_disable) {
        LOG_D("(DEV) GPS TIME SYNC : DISABLE\n");
        GetGlobalSystem()->SetTimeSyncOnOff(0);
    } else {
        GetGlobalSystem()->SetTimeSyncOnOff(1);
    }
    // The settings parser fixes the driving-file switch at 1.
    GetGlobalSystem()->SetDrivingInfo((char)SYS.usr_cfg.sd_driving_enable, 1, SYS.usr_cfg.sd_driving_maxsize);
    if (SYS.video_standard == 1) {
        // Tells the video decoder driver the standard (a direct write, never a shell).
        FILE* f = bsp_fopen("/proc/i2c/tw9900/vstd", "w");
        if (f) {
            fputs("1\n", f);
            fclose(f);
        }
    }
}

void init_run_option() {
    if (getenv("DISABLE_JUNCTION_BOX")) {
        SYS.usr_cfg.dbg_dev_disable_junction = 1;
        LOG_D("detect run option : junctionbox uart disable!!!\n");
    }
}

void init_static_param() {
    initDrvFileType();
    gps_load_StaticParam();
    record_load_StaticParam();
    event_load_StaticParam();
    netSrv_load_StaticParam();
    micom_load_StaticParam();
}

void init_config_param() {
    dbg_temp_dump_init();
    gps_load_ConfigParam();
    record_load_ConfigParam();
}

int start_network_program() {
    GlobalRegister* reg = GetGlobalRegister();
    int type = reg->net_service_type;
    if (type < 1 || (reg->sys_status & SYS_STATUS_TERMINATE)) {
        LOG_I("network program: not started (service type %d, sys_status %d)\n", type, (int)reg->sys_status);
        return -1;
    }
    // The program works on the primary card only: what an earlier run queued on another card
    // goes there first.
    card_work_gather(GetGlobalSystem()->GetSD_P1_idx());
    // A stop or a power loss decided during the move (which it cut): the shutdown follows, and a
    // program started now would only hold it up.
    if (reg->power_loss_decided == 1 || (reg->sys_status & SYS_STATUS_TERMINATE)) {
        LOG_I("network program: not started, the recorder is going down\n");
        return -1;
    }
    make_net_config();
    // The model decides whether the network program's SIGUSR2 frees the cards. It is final only
    // after the vendor check (step 7); the global state set-up still sees the start model.
    signal_set_usr2_accept(IsSupportReduceSDCardUnmountTime());
    const char* name = nullptr;
    const char* path = net_program_path(type, &name);
    pid_t pid = net_process_launch(type);
    pid_network = pid;
    if (pid < 0) {
        LOG_E("fork of the network program failed\n");
        return -1;
    }
    LOG_I("network program: %s started, pid %d (service type %d)\n", path ? path : "(none)", (int)pid, type);
    int fd = ipc_init();
    if (fd < 0) LOG_I("network program: message link not open\n");
    return fd;
}

int recorder_startup(st_MAIN_CTX* ctx) {
    gst_init(35);
    step(1, "data-buffer budget 35 MiB");
    ctx->adc = new CAdc(2, nullptr);
    LOG_I("Start DR Application !!\n");
    signal_install();
    step(4, "signal handlers installed");
    if (getenv("QUICK_UMOUNT")) {
        if (hw_wdt_open() < 0)
            dr_log_printf("WDT(/dev/watchdog) device open fail\n");
        else
            dr_log_printf("WDT WDIOC_KEEPALIVE first time\n");
    }
    global_state_setup();
    signal_log_pending();  // a stop signalled before the global state existed
    step(6, "global state and semaphores");
    if (check_firmware_fixedVendor() < 0) {
        LOG_I("start-up step 7: no default settings for the vendor, exit\n");
        return -1;
    }
    init_run_option();
    init_static_param();
    step(9, "static parameters");
    ctx->cmd = new CNetCmdAPI();
    if (IsSupportFirstMdt()) IFirstMdtList_Create();
    kv_get_app_start_time();
    step(12, "boot phases");
    start_thread(&thread_timer, TimerThread, &g_arg_zero, "qm:timer", "timer thread");
    step(13, "timer thread");
    SD_probe();
    for (int i = 0; i < GetGlobalSystem()->GetSD_count(); i++) SD_remount(i, 1);
    step(14, "cards probed");
    load_config_dr(&SYS);
    config_updatebyVendor(&SYS);
    step(15, "settings loaded");
    if (IsSupportAutoFormat()) LoadCorruptedSD();
    system_init_2SD();
    init_config_param();
    step(17, "settings applied");
    make_log_fwupgrade();
    make_log_bootup();
    init_record_queue();
    step(19, "record queues");
    start_thread(&thread_state_monitor, StateMonitorThread, nullptr, "qm:monitor", "state monitor thread");
    ctx->button = button_thread_create();
    if (!ctx->button)
        dr_log_printf("Failed to button_thread_create()\n");
    else if (ctx->button->Execute("dr:button") < 0)
        dr_log_printf("Failed to CButtonThread::Execute()\n");
    if (IsSupportAlarmOut()) start_thread(&thread_alarm, AlarmThread, nullptr, "qm:alarm", "alarm thread");
    start_thread(&thread_led, LedThread, nullptr, "qm:led", "led thread");
    // The GPS receiver is on port 1 (/dev/ttyS1); port 0 is the micro-controller's link.
    ConvSerialEnv(1, 1, &g_gps_env);
    start_thread(&thread_gps, GpsThread, &g_gps_env, "qm:gps", "gps thread");
    step(24, "monitor, button, LED and GPS threads");
    process_ini_timeset();
    int master = SD_update_master_ini();
    Log_Check_VideoStd_missMatch(master);
    load_ini_dr();
    make_log_system_drid();
    make_log_fw_version();
    SD_scan_cards(0);
    make_rtx_list_2SD(3);
    step(25, "identity files and card scans");
    ctx->msg_fd = start_network_program();
    step(26, "network program");
    int rc = gsnr_thread_create();
    if (rc != 0) dr_log_printf("Failed to pthread_create()... gsnr thread, %d\n", rc);
    start_thread(&thread_gyro, GyroThread, nullptr, "qm:gyro", "gyro thread");
    start_thread(&thread_encoder, EncodeThread, &g_arg_one, "qm:encoder", "encode thread");
    start_thread(&thread_record, RecordThread, &g_arg_zero, "qm:record", "record thread");
    rc = event_thread_create();
    if (rc != 0) dr_log_printf("Failed to pthread_create()... event thread, %d\n", rc);
    start_thread(&thread_drive_write, DrivingWriteThread, nullptr, "qm:drive_write", "DrivingWriteThread");
    rc = sound_thread_create();
    if (rc != 0) dr_log_printf("Failed to pthread_create()... sound thread, %d\n", rc);
    rc = vantilecontrol_thread_create();
    if (rc != 0) dr_log_printf("Failed to pthread_create()... vantilecontrol thread, %d\n", rc);
    step(33, "sensor, encoder, record, event, drive-write, sound threads");
    GetGlobalStatus()->SetSystemInit(1);
    dbg_fw_version();
    thread_wdt_register(THREAD_ID_MAIN, 1);
    step(34, "system initialised, entering the supervision loop");
    return 0;
}
