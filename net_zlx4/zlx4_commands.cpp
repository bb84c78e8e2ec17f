// The Initialize call that opens every stream loop, and the server commands: one kept at a time,
// run at the next pass, answered with CommandComplete.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "dr_log.h"
#include "file_utils.h"
#include "ipc_msg.h"
#include "mdt_reader.h"
#include "zlx4_calls.h"
#include "zlx4_drive_data.h"
#include "zlx4_event_upload.h"
#include "zlx4_firmware.h"
#include "zlx4_mdt_upload.h"
#include "zlx4_thread.h"

using namespace zlx4;

namespace {

// DownloadSetting writes a changed settings file here and passes this path to OnUpdateConfig. The
// file behind ZLX4_SETTING_FILE is only compared, not written, by this code.
constexpr const char* ZLX4_NEW_SETTING = "/tmp/new_setting.ini";
// The recorder's configuration update carries ids in 128-byte fields.
constexpr size_t ZLX4_ID_MAX = 127;

// Pairs the power code sent in the Initialize request with the text that goes to the log, so that
// one lookup keeps the two in step.
struct st_POWER_NAME {
    int reported;
    const char* name;
};

// Maps the configured power type to the reported one. Settings 3 and 4 share one result, and a
// number without a case, 0 and negatives included, is reported as ZLX_POWER_CIGAR, so the request
// carries a defined code.
st_POWER_NAME PowerType(int config) {
    switch (config) {
        case 1: return {ZLX_POWER_ADAPTER, "POWER_ADAPTER"};
        case 2: return {ZLX_POWER_JUNCTION_BOX, "JUNCTION_BOX"};
        case 3:
        case 4: return {ZLX_POWER_INT1_S, "INT1_S"};
        default: return {ZLX_POWER_CIGAR, "CIGAR"};
    }
}

// The name is used for the log line in Initialize only. The server gets the number from
// GetRecorderModel, so a vendor added here changes nothing in the request.
const char* VendorModelName(int vendor) {
    switch (vendor) {
        case 40: return "KL6100";
        case 41: return "RZ5";
        case 42: return "MW4200D";
        default: return "UNKNOWN";
    }
}

// An id from the server as it may reach files, the environment and messages: at most 127
// bytes, without control characters (CR/LF included).
std::string CleanId(const char* id) {
    std::string out;
    // The limit counts the bytes kept, not the bytes read, so dropped control characters use up
    // none of the 127. The cast matters where char is signed: without it, bytes from 0x80 up would
    // compare as negative and be dropped from UTF-8 ids.
    for (const char* p = id; *p && out.size() < ZLX4_ID_MAX; ++p)
        if (static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7F) out.push_back(*p);
    return out;
}

// Reads an argument record; true only when the reader took exactly the argument's bytes.
template <typename T>
bool ReadArg(const zlx4_cmd_t& c, T* rec, int (*from)(const char*, int, T*)) {
    // The count must be equal, so an argument with bytes left over is refused like one that is too
    // short. Callers test HasArg first, which keeps a null or empty argument away from the reader.
    return from(c.arg, c.arg_len, rec) == c.arg_len;
}

// Splits a UTC second count into the time of day, for log lines.
void HmsUtc(long t, long* h, long* m, long* s) {
    // The second modulo keeps times before 1970 in range: t = -1 gives -1 + 86400 = 86399, which
    // is 23:59:59, where a single % would leave a negative remainder.
    const long day = ((t % 86400) + 86400) % 86400;
    *h = day / 3600;
    *m = day / 60 % 60;
    *s = day % 60;
}

// The uploader as the firmware download sees it.
class CFirmwareHost : public IFirmwareHost {
public:
    // Keeps a bare pointer and owns nothing. CarryOut makes the object on its stack for one
    // DownloadFirmware call, so it must not be kept beyond that call.
    explicit CFirmwareHost(CZlx4Thread* up) : m_up(up) {}
    void DropOrdinaryNotices() override { m_up->DropOrdinaryNotices(); }
    void NetworkSuccess() override { m_up->NetworkSuccess(); }
    int CommandComplete(int cmd, int seq, int result, const char* message) override {
        return m_up->CommandComplete(cmd, seq, result, message);
    }

private:
    CZlx4Thread* m_up;
};

}  // namespace

// A build constant, whatever mVendor holds; the vendor number only picks the name that is logged.
int CZlx4Thread::GetRecorderModel() { return ZLX_MODEL; }

// Looks at the scheme of the configured URL alone, ignoring case; a null URL counts as not secure.
// RunCommand relies on this to refuse the commands of ChangesDevice.
bool CZlx4Thread::IsServerSecure() const { return mUrl && strncasecmp(mUrl, "https://", 8) == 0; }

// The live-track and drive-batch intervals as the server may set them, then the configuration.
void CZlx4Thread::ApplyNetConfig(const ZLX_NETCONFIG& n) {
    LOG_I("live track interval(%d sec), drv interval(%d sec)\n", n.live_track_interval, n.drv_interval);
    // A value out of range is replaced by the default, not moved to the nearest bound: a live
    // interval of 0 or 3600 becomes 60, and a drive interval of 30 becomes 300, not 60.
    const int live = (n.live_track_interval >= 1 && n.live_track_interval <= 3599) ? n.live_track_interval : 60;
    const int drv = (n.drv_interval >= 60 && n.drv_interval <= 3600) ? n.drv_interval : 300;
    LOG_I("network_timeout(%d sec), retry_count(%d ea) health_interval(%d sec), health_retry_interval(%d sec)\n",
          n.network_timeout, n.retry_count, n.health_interval, n.health_retry_interval);
    // The four network and health values are handed on as received; only the two intervals above
    // are bounded here.
    CheckConfig(live, drv, n.network_timeout, n.retry_count, n.health_interval, n.health_retry_interval);
}

// ---- Initialize ----------------------------------------------------------------------------------

int CZlx4Thread::Initialize() {
    // Sends the recorder's identity and sets up the backlog from the answer. Status 200 brings the
    // last upload time, a possible command and the network settings; 202 leaves just the event
    // files to send. The return value is JudgeStatus's verdict, and the loop state changes only
    // when that is 0.
    InitializeRequest req;
    InitializeResponse resp;
    InitializeRequest_initialize(&req);
    InitializeResponse_initialize(&resp);
    CommonFill(&req.common);
    const st_POWER_NAME power = PowerType(mPowerType);
    req.info.model = GetRecorderModel();
    // The request gets copies of the strings, so destroying it at the end does not touch the
    // members they came from. A null version is sent as an empty string.
    req.info.fw_version = strdup(mFwVersion ? mFwVersion : "");
    req.info.power_type = power.reported;
    req.info.camera_mask = static_cast<short>(mCameraMask);
    req.info.reserved1 = 0;
    req.info.reserved2 = 0;
    req.das_key = strdup(mDasKey);
    LOG_I("RecorderModel : %s(%d,%d)\n", VendorModelName(mVendor), mVendor, req.info.model);
    LOG_I("RecorderPowerType : %s(%d)\n", power.name, power.reported);
    Report(IPC_LOG_NETWORK_ACTIVE);
    const int status = RemoteInitialize(mCurl, mUrl, &req, &resp, mNetworkTimeout, &mCommCancel, ZLX4_COMPRESS_NONE);
    const int r = JudgeStatus(status, nullptr);
    if (status == 200) {
        const ZLX_DATETIME& d = resp.LastDrvUploadTime;
        dr_syslog_info("LastDrvUploadTime : %04d/%02d/%02d %02d:%02d:%02d DST(%d) GMT(%d min)\n", d.year, d.month,
                       d.day, d.hour, d.minute, d.second, d.dst, d.gmt_offset);
        // The converted server time is the lower edge of the backlog: zlx4_filter_drv keeps a card
        // file only if its start plus its counted seconds lies after it.
        mOfflineFrom = mktime_ZLX_DATETIME(&d);
        long h, m, s;
        HmsUtc(mOfflineFrom, &h, &m, &s);
        dr_syslog_info("LastDrvUploadTime : %02ld:%02ld:%02ld UTC\n", h, m, s);
        HmsUtc(mEngineOn, &h, &m, &s);
        dr_syslog_info("mEngineOn : %02ld:%02ld:%02ld UTC\n", h, m, s);
        // An engine start of 0 must not reach the filter. It treats files starting at or after
        // mEngineOn as the current drive, so with 0 it would clear every validly named file from
        // the list.
        if (mEngineOn == 0) {
            mEngineOn = static_cast<long>(Now());
            HmsUtc(mEngineOn, &h, &m, &s);
            dr_syslog_info("mEngineOn[Reset] : %02ld:%02ld:%02ld UTC\n", h, m, s);
        }
        // The backlog edge may not lie after the engine start. With a server time of 5000 and an
        // engine start of 4000, the edge becomes 4000, so a file starting at 3900 with 200 seconds
        // (end 4100) stays in the backlog; against 5000 it would be dropped.
        if (mEngineOn < mOfflineFrom) mOfflineFrom = mEngineOn;
        // Must run before the response is destroyed, since it takes the argument buffer out of it.
        SaveCommand(&resp.command);
        ApplyNetConfig(resp.netconfig);
        mOfflineList.clear();
        mOfflineHold.Clear();  // a new list: no earlier pass's count carries over
        mEventList.clear();
        // The list holds every drive file on the card at this point. It is not fit for sending
        // until the filter below has removed the current drive and the files the server already
        // has.
        if (mUploadDrv) zlx4_list_card_drv(&mOfflineList);
        if (mUploadEvent) ListWork(".event", &mEventList);
        // The filter asks the callback before each file, as counting seconds means opening them
        // one by one. When the ignition goes off or the connection is cancelled, the unchecked
        // names are cut from the list.
        if (mUploadDrv)
            zlx4_filter_drv(&mOfflineList, mEngineOn, mOfflineFrom, [this] { return mIgnitionOff || mCommCancel; });
        if (mUploadEvent) FilterEventFiles(&mEventList, mEngineOn, mIgnitionOff, &mCommCancel);
    } else if (status == 202) {
        dr_syslog_info("Default Operation for initialize\n");
        mEventList.clear();
        ListWork(".event", &mEventList);
        // There is no server time in this case, so the engine start serves as the edge.
        mOfflineFrom = mEngineOn;
        FilterEventFiles(&mEventList, mEngineOn, mIgnitionOff, &mCommCancel);
    }
    // On any other verdict the state, its start time and the list index stay as they were, and the
    // caller decides from the return value.
    if (r == 0) {
        mStateTime = Mono();
        // With both kinds of upload switched off there is no backlog to work through, so the loop
        // goes straight to idle.
        mState = (mUploadDrv || mUploadEvent) ? UPLOADER_OFFLINE_DRIVE_DATA : UPLOADER_IDLE;
        mListIndex = 0;
        LOG_I("offline mode\n");
    }
    InitializeRequest_destroy(&req);
    InitializeResponse_destroy(&resp);
    return r;
}

// ---- the pending command -------------------------------------------------------------------------

int CZlx4Thread::SaveCommand(ZLX_SERVERCOMMAND* command) {
    // Moves a command out of a server response into the single pending slot. A null pointer or a
    // command number of 0 means that the response carried none.
    if (!command || command->cmd == 0) return 0;
    // The pending command wins. The newcomer is not queued, and its argument stays in the
    // response.
    if (mCmd.cmd) {
        LOG_E("server cmd(%d) already saved\n", mCmd.cmd);
    } else {
        LOG_I("New Server Command %s[%d]\n", SERVER_COMMAND_name(command->cmd), command->cmd);
        mCmd.cmd = command->cmd;
        mCmd.seq = command->seq;
        mCmd.data = command->data;
        // The buffer changes owner without being copied. Clearing the pointer in the response
        // leaves mCmd as the only holder, so destroying the response cannot take the buffer away;
        // RunCommand frees it later.
        mCmd.arg = command->arg;
        mCmd.arg_len = command->arg_len;
        command->arg = nullptr;
        command->arg_len = 0;
    }
    command->cmd = 0;
    return 0;
}

// Reports how a command ended, identified to the server by the same cmd and seq it came with. A
// null message is sent as an empty string. Callers that return this result let a negative one put
// the command back in the slot.
int CZlx4Thread::CommandComplete(int cmd, int seq, int result, const char* message) {
    CommandCompleteRequest req;
    CommandCompleteResponse resp;
    CommandCompleteRequest_initialize(&req);
    CommandCompleteResponse_initialize(&resp);
    CommonFill(&req.common);
    req.cmd = cmd;
    req.seq = static_cast<short>(seq);
    req.result = result;
    req.message = strdup(message ? message : "");
    return Exchange(RemoteCommandComplete, &req, &resp, CommandCompleteRequest_destroy,
                    CommandCompleteResponse_destroy, mNetworkTimeout);
}

// ---- the commands --------------------------------------------------------------------------------

// Commands that still run while the recorder does not record.
static bool RunsWithoutRecording(int cmd) {
    // For commands not named here, RunCommand answers with a card error while nothing is being
    // recorded, even for numbers that CarryOut does not know.
    return cmd == UPLOADSNAPSHOT || cmd == ALARMOUTCTRL || cmd == SERVERNOTIWAV || cmd == DEVICEREBOOT ||
           cmd == GSENSORCALIBRATION || cmd == MEDIAFORMAT;
}

// Commands that change the device: taken only from a server whose identity TLS checked.
static bool ChangesDevice(int cmd) { return cmd == DOWNLOADFW || cmd == DOWNLOADSETTING || cmd == MEDIAFORMAT; }

// A zero or negative length counts as no argument, even if the pointer is set.
static bool HasArg(const zlx4_cmd_t& c) { return c.arg && c.arg_len > 0; }

// Takes the pending command, checks whether it may run now, and either finishes it or puts it back
// for a later pass. The outcome shows in mCmd and not in the return value, which is 0 in every
// case.
int CZlx4Thread::RunCommand() {
    if (!mCmd.cmd) {
        LOG_E("No server command\n");
        return 0;
    }
    // The local copy takes over the argument buffer and the slot is emptied. From here on the
    // buffer has to go one of two ways: back into mCmd with the command, or to free().
    zlx4_cmd_t c = mCmd;
    mCmd = zlx4_cmd_t();
    LOG_I("Server cmd %d , seq=%d, data=%08x, arg %p, arg_len = %d\n", c.cmd, c.seq, c.data,
          static_cast<void*>(c.arg), c.arg_len);
    int r = 0;
    // Both refusals leave r at 0, so a refused command is dropped and not tried again, whatever
    // becomes of the reply.
    if (!mRecording && !RunsWithoutRecording(c.cmd)) {
        LOG_I("@@@@@ IGNORE command %d... because of SD error\n", c.cmd);
        CommandComplete(c.cmd, c.seq, CMD_RESULT_CARD_ERROR, "SD ERROR");
    } else if (ChangesDevice(c.cmd) && !IsServerSecure()) {
        LOG_E("command %d refused: the server is not reached over https\n", c.cmd);
        CommandComplete(c.cmd, c.seq, CMD_RESULT_CARD_ERROR, "https required");
    } else {
        r = CarryOut(c);
    }
    // A negative result puts the whole command back, argument included, so the next run starts
    // from the beginning with the same seq. The argument must not be freed on this path.
    if (r < 0) {
        LOG_E("command fail.. next retry\n");
        mCmd = c;
        mCmdYield = 1;
    } else {
        // An offer that ended any way (refused, skipped, installed, dropped) starts no later
        // command's count.
        if (c.cmd == DOWNLOADFW) {
            mFwSeq = -1;
            firmware_offer_reset(&mFwOffer);
        }
        free(c.arg);
    }
    return 0;
}

// Runs one command and sends its reply. A negative return makes RunCommand keep the command and
// run it again; anything else ends it. The argument still belongs to the caller, so it is read
// here but not freed.
int CZlx4Thread::CarryOut(const zlx4_cmd_t& c) {
    switch (c.cmd) {
        case UPLOADSNAPSHOT:
            return UploadSnapshot(c.seq, c.data);
        case UPLOADSYSTEMLOG:
            return UploadLog(c.seq);
        case ALARMOUTCTRL: {
            CMDDATA_ALARMOUTCTRL a;
            CMDDATA_ALARMOUTCTRL_initialize(&a);
            if (!HasArg(c) || !ReadArg(c, &a, CMDDATA_ALARMOUTCTRL_from_buffer)) {
                if (HasArg(c)) LOG_E("Invalid alarmoutctrl argument %d\n", c.arg_len); else LOG_E("invalid arguemnt\n");
                CMDDATA_ALARMOUTCTRL_destroy(&a);
                return CommandComplete(c.cmd, c.seq, CMD_RESULT_INVALID_ARGUMENT, "Invalid argument");
            }
            LOG_I("Alarm out control\n");
            // The reply's result is deliberately not returned below: a negative one would make
            // RunCommand repeat the command and switch the output a second time. The other
            // commands that act through mNotify and then reply follow the same rule.
            if (mNotify) mNotify->OnAlarmOutControl(a.mask, a.duration);
            CMDDATA_ALARMOUTCTRL_destroy(&a);
            CommandComplete(c.cmd, c.seq, CMD_RESULT_OK, "OK");
            return 0;
        }
        case DOWNLOADSETTING:
            return DownloadSetting(c);
        case DOWNLOADFW: {
            CMDDATA_DOWNLOADFW fw;
            CMDDATA_DOWNLOADFW_initialize(&fw);
            int r = 0;
            if (!HasArg(c) || !ReadArg(c, &fw, CMDDATA_DOWNLOADFW_from_buffer)) {
                if (HasArg(c)) LOG_E("Invalid argument %d\n", c.arg_len); else LOG_E("invalid arguemnt\n");
                CommandComplete(c.cmd, c.seq, CMD_RESULT_INVALID_ARGUMENT, "invalid argument");
            } else {
                LOG_I("Download fw\n");
                LOG_I("FW name %s, url=%s, size=%d, md5=%s\n", fw.name ? fw.name : "", fw.url ? fw.url : "", fw.size,
                      fw.md5 ? fw.md5 : "");
                // Longer names are compared by their first 1023 characters.
                char version[1024];
                snprintf(version, sizeof version, "%s", fw.name ? fw.name : "");
                // The offered file name without its extension is compared with the running
                // version: "A1.02.bin" becomes "A1.02", and if that is mFwVersion the offer is
                // answered as done without a download. The cut is made at the first match,
                // wherever it stands in the name.
                if (char* cut = strstr(version, ".bin")) *cut = '\0';
                if (char* cut = strstr(version, ".img")) *cut = '\0';
                if (strcmp(version, mFwVersion ? mFwVersion : "") == 0) {
                    LOG_I("FW version is same... SKIP\n");
                    CommandComplete(c.cmd, c.seq, CMD_RESULT_OK, "same version");
                } else {
                    CFirmwareHost host(this);
                    // A retried command comes back with its seq unchanged, so what mFwOffer has
                    // gathered carries over from one attempt to the next. A different seq is a new
                    // offer and starts afresh.
                    if (c.seq != mFwSeq) {
                        mFwSeq = c.seq;
                        firmware_offer_reset(&mFwOffer);
                    }
                    // Only a positive result asks for another attempt and becomes -1 for
                    // RunCommand. Zero and negative results end the offer, so they must not be
                    // passed on as they are.
                    if (DownloadFirmware(fw, c.seq, mNetworkTimeout, mTimeoutMdt, &host, mNotify,
                                         &mCommCancel, &mFwOffer) > 0) {
                        r = -1;
                        if (mPause == 0) Pause(mRetryInterval);  // not a tight loop on a host out of reach
                    }
                }
            }
            CMDDATA_DOWNLOADFW_destroy(&fw);
            return r;
        }
        case MANUALBACKUP: {
            CMDDATA_MANUALBACKUP b;
            CMDDATA_MANUALBACKUP_initialize(&b);
            if (!HasArg(c) || !ReadArg(c, &b, CMDDATA_MANUALBACKUP_from_buffer)) {
                if (HasArg(c)) LOG_E("Invalid manualbackup argument %d\n", c.arg_len); else LOG_E("invalid arguemnt\n");
                CommandComplete(c.cmd, c.seq, CMD_RESULT_INVALID_ARGUMENT, "invalid argument");
                return 0;
            }
            const long from = mktime_ZLX_DATETIME(&b.from);
            long to = mktime_ZLX_DATETIME(&b.to);
            if (to < from) {
                LOG_E("invalid range From(%lx) To(%lx)\n", from, to);
                CommandComplete(c.cmd, c.seq, CMD_RESULT_INVALID_ARGUMENT, "invalid range check FromTime and ToTime");
                return 0;
            }
            // Both ends of the range count, so 20 seconds means a difference of 19. A request from
            // 100 to 200 is cut to 100 to 119: the start is kept and the end moves.
            if (to - from > 19) {
                LOG_I("Max Range 20 sec, request %d sec, limit by 20 sec\n", static_cast<int>(to - from));
                to = from + 19;
            }
            return UploadMdt(c.seq, b.folder, from, to);
        }
        case UPLOADSETTING:
            return UploadSetting(c.seq);
        case SERVERNOTITXT:
            LOG_E("unsupport noti txt\n");
            return CommandComplete(c.cmd, c.seq, CMD_RESULT_NOT_SUPPORTED, "Unsupport NotiTXT");
        case SERVERNOTIWAV: {
            // The low 12 bits carry a zero-based index, and the mask rules out negative values.
            // The recorder counts from 1, so 0 to 9 reach it as 1 to 10, and 10 or more is
            // refused.
            const int index = c.data & 0xFFF;
            if (index > 9) {
                LOG_E("invalid noti wave argument : idx(%d)\n", index + 1);
                return CommandComplete(c.cmd, c.seq, CMD_RESULT_INVALID_ARGUMENT, "invalid argument");
            }
            LOG_I("ZLXCMD_SERVERNOTIWAV : idx(%d)\n", index + 1);
            if (mNotify) mNotify->OnServerNotiWav(index + 1);
            CommandComplete(c.cmd, c.seq, CMD_RESULT_OK, "OK");
            return 0;
        }
        case MAKEEVENT: {
            LOG_I("make event %08x\n", c.data);
            long long word = 0;
            // Bit 16 of the data sets bit 60 of the trigger word and bit 17 sets bit 61, so
            // 0x30000 gives 0x3000000000000000. The LL suffix is needed, as shifting a 32-bit int
            // by 32 is undefined. With neither bit set the word stays 0 and no event is raised.
            if (c.data & 0x10000) word |= 0x10000000LL << 32;
            if (c.data & 0x20000) word |= 0x20000000LL << 32;
            if (word && mNotify) mNotify->OnRemoteEvent(word);
            return 0;
        }
        case DEVICEREBOOT:
            LOG_I("make reboot %08x\n", c.data);
            if (mNotify) mNotify->OnRemoteReboot();
            CommandComplete(c.cmd, c.seq, CMD_RESULT_OK, "OK");
            return 0;
        case GSENSORCALIBRATION:
            LOG_I("make calibration %08x\n", c.data);
            if (mNotify) mNotify->OnRemoteCalibration(c.data);
            CommandComplete(c.cmd, c.seq, CMD_RESULT_OK, "OK");
            return 0;
        case UPDATENETCONFIG: {
            ZLX_NETCONFIG n;
            ZLX_NETCONFIG_initialize(&n);
            if (!HasArg(c) || !ReadArg(c, &n, ZLX_NETCONFIG_from_buffer)) {
                if (HasArg(c)) LOG_E("Invalid updatenetconfig argument %d\n", c.arg_len); else LOG_E("invalid arguemnt\n");
                CommandComplete(c.cmd, c.seq, CMD_RESULT_INVALID_ARGUMENT, "invalid argument");
                return 0;
            }
            // Goes through the same bounds as the settings in the Initialize answer, so an
            // interval out of range falls back to its default here too, and the command is still
            // answered with OK.
            ApplyNetConfig(n);
            CommandComplete(c.cmd, c.seq, CMD_RESULT_OK, "OK");
            return 0;
        }
        case MEDIAFORMAT:
            LOG_I("make media_format %08x\n", c.data);
            if (mNotify) mNotify->OnRemoteMediaFormat(c.data);
            CommandComplete(c.cmd, c.seq, CMD_RESULT_OK, "OK");
            return 0;
        case GOTOVIDEO: {
            CMDDATA_GOTOVIDEO g;
            CMDDATA_GOTOVIDEO_initialize(&g);
            if (!HasArg(c) || !ReadArg(c, &g, CMDDATA_GOTOVIDEO_from_buffer)) {
                if (HasArg(c)) LOG_E("Invalid GetRttFiles argument %d\n", c.arg_len); else LOG_E("invalid arguemnt\n");
                CommandComplete(c.cmd, c.seq, CMD_RESULT_INVALID_ARGUMENT, "invalid argument");
                return 0;
            }
            const ZLX_DATETIME& d = g.DateTime;
            LOG_T("GotoVideo.DateTime : %04d/%02d/%02d %02d:%02d:%02d DST(%d) GMT(%d min)\n", d.year, d.month, d.day,
                  d.hour, d.minute, d.second, d.dst, d.gmt_offset);
            // The server's date carries its own DST flag and GMT offset; the upload works with the
            // converted second count. The UTC log line below lets the conversion be checked
            // against the date as it was sent.
            const long t = mktime_ZLX_DATETIME(&d);
            long h, m, s;
            HmsUtc(t, &h, &m, &s);
            LOG_T("mktime_ZLX_DATETIME : %02ld:%02ld:%02ld UTC\n", h, m, s);
            return UploadGotoVideo(c.seq, t, g.window, g.video_mask, g.reserved);
        }
        case MANUALBACKUP2: {
            CMDDATA_MANUALBACKUP2 b;
            CMDDATA_MANUALBACKUP2_initialize(&b);
            if (!HasArg(c) || !ReadArg(c, &b, CMDDATA_MANUALBACKUP2_from_buffer)) {
                if (HasArg(c)) LOG_E("Invalid manualbackup argument %d\n", c.arg_len); else LOG_E("invalid arguemnt\n");
                CommandComplete(c.cmd, c.seq, CMD_RESULT_INVALID_ARGUMENT, "invalid argument");
                return 0;
            }
            const long from = mktime_ZLX_DATETIME(&b.from);
            long to = mktime_ZLX_DATETIME(&b.to);
            const long now = static_cast<long>(Now());
            char fs[48], ts[48], ns[48];
            // These two helpers only format log text: one prints the server's fields as they came,
            // the other the converted seconds in the recorder's local time. The buffers fs and ts
            // are used for both, so the first log line must be written before they are filled
            // again.
            auto server_side = [](const ZLX_DATETIME& d, char* out, size_t n) {
                snprintf(out, n, "%04d%02d%02d/%02d:%02d:%02d(%d,%dMin)", d.year, d.month, d.day, d.hour, d.minute,
                         d.second, d.dst, d.gmt_offset);
            };
            auto local_side = [](long t, char* out, size_t n) {
                const time_t tt = t;
                struct tm tm;
                localtime_r(&tt, &tm);
                snprintf(out, n, "%04d%02d%02d/%02d:%02d:%02d(%d,%ldSec)", tm.tm_year + 1900, tm.tm_mon + 1,
                         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_isdst, static_cast<long>(tm.tm_gmtoff));
            };
            server_side(b.from, fs, sizeof fs);
            server_side(b.to, ts, sizeof ts);
            LOG_T("Range(Server Req) : %s - %s\n", fs, ts);
            local_side(from, fs, sizeof fs);
            local_side(to, ts, sizeof ts);
            local_side(now, ns, sizeof ns);
            LOG_T("Range(TCU Trans) : %s - %s[%ld], cur(%s)\n", fs, ts, to - from, ns);
            if (to < from) {
                LOG_E("invalid range From(%lx) To(%lx)\n", from, to);
                CommandComplete(c.cmd, c.seq, CMD_RESULT_INVALID_ARGUMENT, "invalid range check FromTime and ToTime");
                return 0;
            }
            // Only a start in the future is refused. An end after the current time passes, so a
            // range that is still being recorded can be asked for.
            if (now < from) {
                LOG_E("invalid range From(%lx) Cur(%lx)\n", from, now);
                CommandComplete(c.cmd, c.seq, CMD_RESULT_INVALID_ARGUMENT, "invalid range check FromTime and CurTime");
                return 0;
            }
            // As in MANUALBACKUP both ends count: 120 seconds is a difference of 119, so a request
            // from 1000 to 1500 becomes 1000 to 1119.
            if (to - from > 119) {
                LOG_I("Max Range 120 sec, request %d sec, limit by 120 sec\n", static_cast<int>(to - from));
                to = from + 119;
            }
            return UploadMdt2(c.seq, b.folder, from, to, b.video_mask, b.audio_mask);
        }
        default:
            LOG_E("unspport %d command\n", c.cmd);
            return CommandComplete(c.cmd, c.seq, CMD_RESULT_UNKNOWN_COMMAND, "Unknown Command");
    }
}

// Takes up to three independent parts, a vehicle id, a driver id and a settings file, and passes
// them to the recorder in one OnUpdateConfig call. A missing or empty part is left unchanged.
int CZlx4Thread::DownloadSetting(const zlx4_cmd_t& c) {
    CMDDATA_DOWNLOADSETTING s;
    CMDDATA_DOWNLOADSETTING_initialize(&s);
    if (!HasArg(c) || !ReadArg(c, &s, CMDDATA_DOWNLOADSETTING_from_buffer)) {
        if (HasArg(c)) LOG_E("Invalid downloadsetting argument %d\n", c.arg_len); else LOG_E("invalid arguemnt\n");
        CMDDATA_DOWNLOADSETTING_destroy(&s);
        CommandComplete(c.cmd, c.seq, CMD_RESULT_INVALID_ARGUMENT, "invalid argument");
        return 0;
    }
    LOG_I("download setting\n");
    const bool has_vehicle = s.vehicle_id && s.vehicle_id[0];
    const bool has_driver = s.driver_id && s.driver_id[0];
    const std::string vehicle = has_vehicle ? CleanId(s.vehicle_id) : std::string();
    const std::string driver = has_driver ? CleanId(s.driver_id) : std::string();
    // Set by a vehicle id or by a newly written settings file. A driver id alone takes effect
    // without a restart.
    int reboot = 0;
    const char* path = nullptr;
    if (has_vehicle) {
        LOG_T("New VehicleId = %s\n", vehicle.c_str());
        reboot = 1;
    }
    if (has_driver) LOG_T("New DriverId = %s\n", driver.c_str());
    if (s.setting && s.setting_len > 0) {
        LOG_I("New setting %d byte\n", s.setting_len);
        // Settings equal to the installed ones leave path null and ask for no restart, so a server
        // that sends the same file again does not make the recorder reboot each time.
        if (FileCompare(ZLX4_SETTING_FILE, s.setting, s.setting_len) != 0) {
            // Whole or not at all: the recorder installs it, and it may hold credentials. One
            // renamed into place whose folder's flush failed is the new file all the same.
            if (file_write_atomic(ZLX4_NEW_SETTING, s.setting, static_cast<size_t>(s.setting_len), 0600) >= 0) {
                path = ZLX4_NEW_SETTING;
                reboot = 1;
            } else {
                LOG_E("%s not written\n", ZLX4_NEW_SETTING);
            }
        } else {
            dr_syslog_info("setting.ini is same.. skiped\n");
        }
    }
    // The client keeps its own copy of the driver id, allocated with strdup because the old one is
    // released with free. The vehicle id is not stored here, just passed on.
    if (has_driver) {
        free(mDriverId);
        mDriverId = strdup(driver.c_str());
    }
    // Null stands for a part that does not change: a driver id "D7" alone arrives as (null, "D7",
    // null, 0). The id pointers belong to local strings and end with this function, so a receiver
    // that needs them later has to copy them.
    if (mNotify && (has_vehicle || has_driver || path))
        mNotify->OnUpdateConfig(has_vehicle ? vehicle.c_str() : nullptr, has_driver ? driver.c_str() : nullptr, path,
                                reboot);
    CMDDATA_DOWNLOADSETTING_destroy(&s);
    CommandComplete(c.cmd, c.seq, CMD_RESULT_OK, "OK");
    return 0;
}
