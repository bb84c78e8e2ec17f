#include "velmor_uploader.h"

#include <stdlib.h>
#include <string.h>

#include "dr_log.h"
#include "rpc_call.h"
#include "upload_data.h"

IPelinorThread* CreateVelmorThread(INetAppNotify* notify) { return new CVelmorThread(notify); }

// ---- the alive series -----------------------------------------------------------------------------

CEcallAlive::CEcallAlive(const event_notify_data& ecall, int interval_s, int count_n, time_t now)
    : data(ecall), interval(interval_s), count(count_n), next(now + interval_s) {
    data.type = VELMOR_TYPE_ALIVE;
}

bool CEcallAlive::Check(time_t now) const { return now >= next && count > 0; }

int CEcallAlive::Update(time_t now) {
    if (count > 0) --count;
    if (count > 0) next = now + interval;
    return count;
}

// ---- the thread -------------------------------------------------------------------------------------

CVelmorThread::CVelmorThread(INetAppNotify* notify, IUsbModem* modem) : CPelinorThread(notify, 2, modem) {
    // The base made its plain queue before this class existed.
    delete m_queue;
    m_queue = CreateEventNotifyQueue();
    m_queue->SetLostReport([this](const event_notify_data& d) { ReportLost(d); });
}

CVelmorThread::~CVelmorThread() {
    // The worker runs this class's steps: it must end before this part goes.
    if (IsRunThread()) Terminate();
    // Its lost report (e-calls and b-calls) is this class's: given up before this part goes.
    if (m_queue) m_queue->GiveUpAll();
    delete m_alive;
}

// A queue full of e-calls keeps the first one (the crash itself) and gives up a later one.
CEventNotifyQueue* CVelmorThread::CreateEventNotifyQueue() {
    return new CEmergencyNotifyQueue(128, true);
}

int CVelmorThread::SetEcallConfig(int interval, int count) {
    m_alive_interval = interval;
    m_alive_count = count;
    return 0;
}

void CVelmorThread::ReportStatus() {
    if (m_notify) m_notify->OnCurrentStatus(m_status);
}

bool CVelmorThread::ReportLost(const event_notify_data& d) {
    if (d.IsECall()) {
        Report(IPC_LOG_ECALL_FAIL);
        return true;
    }
    if (d.IsBCall()) {
        Report(IPC_LOG_BCALL_FAIL);
        return true;
    }
    return false;
}

int CVelmorThread::CallEventNotify(long time, long msec, int type, int gps_status, double latitude,
                                   double longitude, short speed, short gx, short gy, short gz) {
    const time_t t = time;
    struct tm tm_local;
    localtime_r(&t, &tm_local);
    LOG_I("CVelmorThread::Event Occus %04d/%02d/%02d %02d:%02d:%02d 0x%x, %d, %d,%d,%d\n", tm_local.tm_year + 1900,
          tm_local.tm_mon + 1, tm_local.tm_mday, tm_local.tm_hour, tm_local.tm_min, tm_local.tm_sec,
          static_cast<unsigned>(type), speed, gx, gy, gz);
    const uint32_t removed = static_cast<uint32_t>(type) & VELMOR_TYPE_NOT_SENT;
    if (removed) LOG_T("do not send Event(0x%08x)\n", removed);
    const uint32_t left = static_cast<uint32_t>(type) & ~VELMOR_TYPE_NOT_SENT;
    if (!left) return 0;
    m_modem->FastRecover(1);
    event_notify_data d =
        make_event_notice(time, msec, left, gps_status, latitude, longitude, speed, gx, gy, gz);
    m_queue->AddTail(d);
    if (!(m_status.fetch_or(VELMOR_STATUS_NOTIFY_PENDING) & VELMOR_STATUS_NOTIFY_PENDING)) ReportStatus();
    return 0;
}

int CVelmorThread::NotifyEvent(const event_notify_data& item) {
    EventNotify2Request req;
    EventNotify2Request_initialize(&req);
    FillCommon(&req.common);
    pelinor_datetime local;
    fill_datetime(item.time, &local);
    req.event_time.year = local.year;
    req.event_time.month = local.month;
    req.event_time.day = local.day;
    req.event_time.hour = local.hour;
    req.event_time.minute = local.minute;
    req.event_time.second = local.second;
    req.event_time.millisecond = static_cast<short>(item.msec);
    req.event_time.dst = local.dst;
    req.event_time.gmt_offset = local.gmt_offset;
    req.event_type = static_cast<int>(item.type);
    req.event_position.status = item.gps_status;
    req.event_position.latitude = item.latitude;
    req.event_position.longitude = item.longitude;
    req.gps_speed = item.speed;
    req.gsensor.x = item.x;
    req.gsensor.y = item.y;
    req.gsensor.z = item.z;
    EventNotify2Response resp;
    BeforeCall();
    const int status = RemoteEventNotify2(mCurl, m_url, &req, &resp, m_network_timeout, &m_cancel, m_compression);
    EventNotify2Request_destroy(&req);
    m_notice_status = status;
    return JudgeStatus(status);
}

// In place of the backlog selection: the insurer server only learns when the last drive ended.
int CVelmorThread::PostInitialize() {
    UploadLastDrvTimeRequest req;
    UploadLastDrvTimeRequest_initialize(&req);
    FillCommon(&req.common);
    fill_datetime(m_last_drv_time, &req.last_drv_time);
    req.setting_ini_version = strdup(m_setting_version ? m_setting_version : "");
    UploadLastDrvTimeResponse resp;
    BeforeCall();
    const int status =
        RemoteUploadLastDrvTime(mCurl, m_url, &req, &resp, m_network_timeout, &m_cancel, m_compression);
    UploadLastDrvTimeRequest_destroy(&req);
    JudgeStatus(status);
    return 0;
}

void CVelmorThread::FlushNotifyEvent() {
    dr_syslog_info("Flushing NotifyEventQueue\n");
    while (CEventNotifyItem* item = m_queue->Get()) {
        ReportLost(item->data);
        delete item;
    }
    DropAlive();
    // Nothing is pending any more, alive or not.
    m_status &= ~(VELMOR_STATUS_NOTIFY_PENDING | VELMOR_STATUS_INIT_PENDING);
}

// ---- the step machine -------------------------------------------------------------------------------

int CVelmorThread::Step(time_t now) {
    m_modem->OnCheck();
    if (m_net_stop) {
        LOG_REPEAT(m_net_stop_log, dr_syslog_info, "mNetStop(%d)\n", m_net_stop.load());
        if (mCurl) {
            dr_syslog_info("mCurl(%p)\n", static_cast<void*>(mCurl));
            DropCurl();
        }
        return 100;
    }
    LOG_REPEAT_END(m_net_stop_log, dr_syslog_info, "mNetStop(%d)\n", m_net_stop.load());
    // A stop is asked (its cancel ended the transfer under way): nothing new starts before the
    // stop comes, or the cancelled call is tried again, and fails at once, at every step.
    if (m_cancel) return 100;
    if (m_health_check && m_queue->Count() > 0) {
        LOG_I("FlushNotifyEvent, mHealthCheck(%d)\n", m_health_check.load());
        FlushNotifyEvent();
    }
    const int start = StepStart(now);
    if (start >= 0) return start;
    if ((m_modem->GetStatus() & VELMOR_LINK_ERROR_MASK) && m_queue->Count() > 0) {
        LOG_I("FlushNotifyEvent, ModemErrorMask(%x)\n", VELMOR_LINK_ERROR_MASK);
        FlushNotifyEvent();
    }
    // A pending firmware offer is work for the link as a notification is.
    if (!(m_state == ZLX_STATE_IDLE && !m_health_check && !m_pending_fw)) {
        m_modem->OnStep();
        m_connected = m_modem->IsConnected();
        static CLogRepeat s_link_down;  // a link down for an hour is a handful of lines
        if (!m_connected) {
            // The fleet server's answer was heard on a link that is gone: a failed try of the
            // image host from here on may be the outage, never a reason to drop the offer.
            firmware_offer_forget_answer(&m_fw_offer);
            LOG_REPEAT(s_link_down, dr_syslog_info, "Wait for network connection\n");
            m_last_step = now;
            return 1000;
        }
        LOG_REPEAT_END(s_link_down, dr_syslog_info, "Network connection up\n");
    }
    if (m_health_check) {
        CheckCurl();
        HealthCheck();
        m_last_step = now;
        if (m_state != ZLX_STATE_INIT) {
            if (CEventNotifyItem* item = m_queue->Get()) {
                // Notifications older than the whole retry period are no news any more.
                // The item's stamp is wall time; the step's `now` is the monotonic clock.
                const long limit =
                    static_cast<long>(link_clock()->Now()) - static_cast<long>(m_retry_count) * m_retry_interval;
                if (item->data.time < limit) {
                    LOG_I("FlushNotifyEvent, timeout(%lu)\n", static_cast<unsigned long>(limit));
                    // The head is out of the queue already: the flush reports only the rest.
                    ReportLost(item->data);
                    FlushQueue();
                } else {
                    m_queue->AddHead(item->data);
                }
                delete item;
            }
        }
        return 0;
    }
    if (StepPending() >= 0) {
        m_last_step = now;
        return 0;
    }
    if (m_state == ZLX_STATE_INIT) {
        if (mInitTimer > 2) {
            // No engine-on time for too long: the queued calls will not go out this way.
            LOG_I("FlushNotifyEvent, mInitTimer(%d)\n", mInitTimer);
            while (CEventNotifyItem* item = m_queue->Get()) {
                ReportLost(item->data);
                delete item;
            }
            m_wait = 1;
            mInitTimer = 0;
        }
    } else if (m_event_notify) {
        return StepNotify(now);
    } else {
        FlushQueue();
        m_wait = 1;
    }
    StepState();
    m_last_step = now;
    return 0;
}

// Notifications, with the server's notification switch on: a due alive first, then the queue
// (emergency calls first); an empty queue ends the notification phase of the status word.
int CVelmorThread::StepNotify(time_t now) {
    m_last_step = now;
    if (!m_ap_mode) {
        LOG_REPEAT_END(m_ap_alive_log, LOG_I, "Wait EventNotify(Alive) : AP MODE is OFF\n");
        LOG_REPEAT_END(m_ap_notify_log, LOG_I, "Wait EventNotify : AP MODE is OFF\n");
    }
    const bool alive_due = m_alive && m_alive->Check(now);
    if (alive_due && m_alive_yield) {
        // The alive failed at its last try: the queued calls get this step before it goes again.
        m_alive_yield = 0;
    } else if (alive_due) {
        m_status |= VELMOR_STATUS_NOTIFY_PENDING;
        ReportStatus();
        if (m_ap_mode) {
            LOG_REPEAT(m_ap_alive_log, LOG_I, "Wait EventNotify(Alive) : AP MODE is ON(%d)\n",
                       m_ap_mode.load());
            m_wait = 1;
        } else {
            LOG_I("Try to send Alive for eCall\n");
            CheckCurl();
            if (NotifyEvent(m_alive->data) == 0) {
                m_alive_refusals.Clear();
                if (m_alive->Update(now) == 0) DropAlive();
            } else {
                AliveFailed();
            }
        }
        return 0;
    }
    if (m_queue->Count() > 0 && m_ap_mode) {
        LOG_REPEAT(m_ap_notify_log, LOG_I, "Wait EventNotify : AP MODE is ON(%d)\n", m_ap_mode.load());
        m_wait = 1;
        return 0;
    }
    if (CEventNotifyItem* item = m_queue->Get()) {
        m_status |= VELMOR_STATUS_NOTIFY_PENDING;
        ReportStatus();
        CheckCurl();
        const int was_health = m_health_check;
        if (NotifyEvent(item->data) == 0) {
            LOG_I("EventNotify sent, type 0x%x\n", static_cast<unsigned>(item->data.type));
            if (item->data.IsECall()) {
                DropAlive();
                m_alive = new CEcallAlive(item->data, m_alive_interval, m_alive_count, now);
            }
        } else if (!was_health && m_health_check) {
            // The server stays out of reach: this call and the ones behind it are lost, and the
            // recorder is told of every emergency call among them.
            ReportLost(item->data);
            while (CEventNotifyItem* other = m_queue->Get()) {
                ReportLost(other->data);
                delete other;
            }
            m_status &= ~VELMOR_STATUS_NOTIFY_PENDING;
        } else {
            m_queue->AddHead(item->data);
        }
        delete item;
        return 0;
    }
    ReportStatus();
    m_status &= ~(VELMOR_STATUS_INIT_PENDING | VELMOR_STATUS_NOTIFY_PENDING);
    m_wait = 2;
    return 0;
}

void CVelmorThread::DropAlive() {
    delete m_alive;
    m_alive = nullptr;
    m_alive_yield = 0;
    m_alive_refusals.Clear();
}

void CVelmorThread::AliveFailed() {
    const CNoticeRefusals::Verdict v = m_alive_refusals.Failed(m_alive->data, m_notice_status, "alive notice");
    m_alive_yield = v.yield;
    if (v.drop) DropAlive();
}

int CVelmorThread::StepState() {
    switch (m_state) {
        case ZLX_STATE_INIT:
            if (m_engine_on_time < 1) {
                m_wait = 1;
                ++mInitTimer;
            } else if (m_ap_mode) {
                LOG_REPEAT(m_ap_init_log, LOG_I, "AP MODE is ON(%d)\n", m_ap_mode.load());
                m_status |= VELMOR_STATUS_INIT_PENDING;
                ReportStatus();
                m_wait = 1;
            } else {
                LOG_REPEAT_END(m_ap_init_log, LOG_I, "AP MODE is OFF\n");
                CheckCurl();
                m_status |= VELMOR_STATUS_INIT_PENDING;
                ReportStatus();
                Initialize();
            }
            break;
        case ZLX_STATE_OFFLINE:
        case ZLX_STATE_EVENT:
        case ZLX_STATE_DRIVE:
        case ZLX_STATE_IDLE:
            m_wait = 1;
            break;
        default:
            LOG_E("unknown state %d\n", m_state.load());
            m_state = ZLX_STATE_IDLE;
            break;
    }
    return 0;
}
