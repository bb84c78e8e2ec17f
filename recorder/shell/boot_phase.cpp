// The phase step of the boot phases and its write-on actions (card format, logs, overwrite
// manager, backups, LED alerts). It reaches the storage, record and media subsystems, so it is
// built with the main module.
#include <pthread.h>
#include <unistd.h>

#include "boot_mgr.h"
#include "config_paths.h"
#include "dr_log.h"
#include "global_data.h"
#include "log_records.h"
#include "model.h"
#include "settings_source.h"
#include "corrupt_flag.h"
#include "delete_thread.h"
#include "first_mdt_list.h"
#include "format_request.h"
#include "gps.h"
#include "gsnr.h"
#include "record_ctrl.h"
#include "sound.h"
#include "sys_log.h"
#include "system_config.h"
#include "thread_table.h"

namespace {
constexpr int kPathSize = 128;

bool backups_skipped() {
    GlobalRegister* reg = GetGlobalRegister();
    return reg->power_loss_decided == 1 || (reg->sys_status & SYS_STATUS_TERMINATE);
}

void boot_mgr_backup_nand() {
    if (backups_skipped()) return;
    LOG_D("%s start\n", __func__);
    char src[kPathSize], dst[kPathSize];
    get_path_vehicleid(INI_NAME_TYPE_NSR, src, sizeof src);
    if (check_file_exist(src)) {
        get_path_vehicleid(INI_NAME_TYPE_NAND, dst, sizeof dst);
        int rc = config_store_SystemToNand(src, dst);
        if (rc >= 0) {
            if (rc == 0) check_file_exist(dst);
            char load[64];
            regGetLoadVehiclePath(load);
            remove_file_exist(load);
        }
        make_log_cfg_update(1, 0, 2, rc == 0 ? 1 : rc == 1 ? 2 : 0);
    }
    Config_NAND_Update();
}

void store_to_card(char* (*path_of)(en_INI_NAME_TYPE, char*, int)) {
    char src[kPathSize], dst[kPathSize];
    path_of(INI_NAME_TYPE_LDI, src, sizeof src);
    path_of(INI_NAME_TYPE_DEVICEINFO, dst, sizeof dst);
    config_store_SystemToSD(src, dst);
    check_file_exist(dst);
}

// The G-sensor thread's answer came after the wait: the copy happens on that thread.
void store_angle_info_late(int answer) {
    // The card may have gone (or be going) since the other copies were made.
    if (answer != 1 || backups_skipped()) return;
    if (!GetGlobalSystem()->GetValidSD() || GetGlobalStatus()->GetForceUnmount() != 0) return;
    store_to_card(get_path_angleInfo);
}

void boot_mgr_backup_device_info() {
    if (backups_skipped()) return;
    LOG_T("%s start\n", __func__);
    make_folder_device_info();
    store_to_card(get_path_vehicleid);
    store_to_card(get_path_setting);
    store_to_card(get_path_drid);
    store_to_card(get_path_dmi);
    store_to_card(get_path_phonenumber);
    store_to_card(IsSupportDriverInf() ? get_path_driver : get_path_sdid);
    store_to_card(get_path_version);
    if (check_deviceInfo_angleInfo_update(store_angle_info_late) == 1) store_to_card(get_path_angleInfo);
}
}  // namespace

void thread_luanch_slow_overwrite() {
    Overwrite_Init();
    DeleteFileThread_RequestStop(0);
    DeleteFileThread_Starting(1);
    pthread_t th;
    int rc = recorder_thread_create(&th, DeleteFileThread, nullptr, "qm:delete", true);
    if (rc != 0) {
        dr_log_printf("Failed to pthread_create()... DeleteFileThread, %d\n", rc);
        DeleteFileThread_Starting(0);
    }
}

void thread_stop_slow_overwrite() {
    // The thread is detached (the ordered shutdown ends it); here it is asked to end at its next
    // round, which comes within 100 ms.
    DeleteFileThread_RequestStop(1);
    while (DeleteFileThread_Running()) usleep(10 * 1000);
}

void boot_mgr_check_write_mode() {
    boot_mgr_check_write_mode(time(nullptr));
}

void boot_mgr_check_write_mode(time_t now) {
    st_BOOT_RECORD* b = boot_mgr_record();
    if (b->write_done) return;
    GlobalRegister* reg = GetGlobalRegister();
    if (now < b->write_on) {
        if (now == b->last_left) return;
        b->last_left = now;
        if (reg->boot_status == 0 && now >= b->buffer_on) {
            reg->boot_status = 1;
            LOG_D("STATUS CHANGE : BOOT_UNSAFE -> BOOT_UNSAFE_BUFFER\n");
            if (IsSupportFirstMdt() && reg->net_service_type == 4) IFirstMdtList_SetNotify(1);
        }
        LOG_D("BACKUP left %d sec...\n", (int)(b->write_on - now));
        return;
    }
    LOG_D("NOW START BACKUP!!!!\n");
    // AUDIO_OUT_ENABLE is the chime type on the chime models (their sound is always on) and the
    // sound switch on the others: nothing else unmutes the sound thread.
    CSoundThread* sound = gSoundThread.load();
    if (sound && (IsSupportAudioChimeType() || SYS.usr_cfg.audio_out_enable != 0)) sound->SetMute(0);
    usleep(100 * 1000);
    SD_Format_Process();
    log_init();
    if (!(reg->sys_status & SYS_STATUS_TERMINATE)) {
        thread_luanch_slow_overwrite();
        make_folder_net_tmp();
        boot_mgr_backup_nand();
        boot_mgr_backup_device_info();
        record_ctrl_notify_deque_init();
        CGlobalStatus* st = GetGlobalStatus();
        st->SetLedAlert(2, 0);
        st->SetLedAlert(3, 1);
    }
    b->write_done = true;
    reg->boot_status = 2;
}
