// Attaching a 3G/LTE module to the mobile network and carrying the data link with pppd: the SIM
// check, radio access and PDP context, operator defaults, registration with its side tasks, and
// the PPP dial.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "board.h"
#include "dr_log.h"
#include "link_clock.h"
#include "at_modem.h"
#include "net_shell.h"
#include "ppp_files.h"

namespace {
// Shared by every controller of the process and never reset: a reset module keeps what was
// stored in its non-volatile memory.
int g_LteContextDone = 0;
// Set once the module reports +CGAUTO: 1 or the switch-on has been stored. From then on SimCheck
// answers -3 for a test SIM without asking the module again.
int g_CgautoDone = 0;

// Holds the day number of the last completed activation as decimal text. CmdActivateDe910Verizon
// writes it and reads it back to decide whether to activate again.
const char kActivationRecord[] = "/mnt/user0/config/ActivationInfo.txt";
// Only the presence of this marker counts, not its content: CmdActivate then deletes the record
// and the marker.
const char kActivationClear[] = "/tmp/master/config/clearActivationInfo";

// Operator defaults for a home registration without a configured APN. The values are build
// configuration of the two home operators.
struct operator_default_t {
    // Spellings compared in full, case included, with the operator text of AT+COPS?. An unused
    // slot is null and is skipped.
    const char* names[3];
    const char* apn;
    const char* smsc;
};
const operator_default_t kOperatorDefaults[] = {
    {{"SKTelecom", "KOR SK Telecom", nullptr}, "web.sktelecom.com", "+821010000"},
    {{"olleh", "KT", "450 08"}, "alwayson.ktfwing.com", ""},
};

bool exists(const char* path) {
    struct stat st;
    return bsp_stat(path, &st) == 0;
}

// The field must be null or hold heap memory, because the old text is freed here. It is freed
// before the copy is made, so `value` must not point into the field's current text. A null value
// leaves the field null.
void set_text(char*& field, const char* value) {
    free(field);
    field = value ? strdup(value) : nullptr;
}

// Lets a null setting be used in strcmp and %s as an empty string.
const char* text(const char* s) { return s ? s : ""; }

// Whole days by integer division, without a time zone: a clock value of 172805 gives day 2.
long days_since_epoch() { return (long)(link_clock()->Now() / 86400); }
}  // namespace

// One AT exchange of a command written without its line end.
#define AT(cmd, ans, ms) ExecuteAtCmd(std::string(cmd).append("\r\n").c_str(), ans, ms)

// Only remembers the wanted mode; nothing is sent here. SimCheck compares it with the module's
// setting and sends AT+WS46 if needed. 0 means that no mode is wanted. A rejected mode also
// returns 0, so the caller learns of it only from the log.
int CModemCtrl::Set3gATWS46(int mode) {
    if (!IsTelitGSM()) {
        mAtWs46 = 0;
        return 0;
    }
    if (mode == 12 || mode == 22 || mode == 25) {
        mAtWs46 = mode;
        LOG_T("modem_ctrl ATWS46 Config : %d\n", mode);
    } else {
        mAtWs46 = 0;
        LOG_T("modem_ctrl ATWS46 Config : %d, reject Config %d\n", mAtWs46, mode);
    }
    return 0;
}

// Asks for the card state in the module family's own dialect, then checks the PIN and the
// subscriber number. Returns 0 to go on, which includes a failed exchange or an unreadable answer;
// -1 for no card or a busy one; -2 when the PIN state is not ready; -3 for a test SIM; -4 for a
// test SIM when CGAUTO has just been switched on and stored.
int CModemCtrl::SimCheck() {
    char ans[257] = "";
    int a, b, c, d, e;
    if (IsTelitGSM() || IsLE910_SVNA() || IsTelitCDMA()) {
        const bool ruim = IsTelitCDMA();
        if (AT("AT#QSS?", ans, 1000) < 0) {
            LOG_T("error response\n");
            return 0;
        }
        // Both numbers must parse, but only the second is used: "#QSS: 0,1" gives b = 1, card
        // inserted. Only b = 0 ends the check; unknown states are logged and the PIN check
        // follows.
        if (sscanf(ans, "#QSS: %d,%d", &a, &b) != 2) {
            LOG_T("bad response %s\n", ans);
            return 0;
        }
        switch (b) {
        case 0:
            LOG_T("No sim : %s\n", ruim ? "RUIM NOT INSERTED" : "SIM NOT INSERTED");
            return -1;
        case 1: dr_syslog_info("%s", ruim ? "RUIM INSERTED" : "SIM INSERTED"); break;
        case 2: dr_syslog_info("%s", ruim ? "RUIM INSERTED and PIN UNLOCKED" : "SIM INSERTED and PIN UNLOCKED"); break;
        case 3: dr_syslog_info("%s", ruim ? "RUIM INSERTED and READY" : "SIM INSERTED and READY"); break;
        default: dr_syslog_info(ruim ? "Unknown ruim state %d" : "Unknown sim state %d", b); break;
        }
    } else if (IsHuawei()) {
        if (AT("AT^SYSINFO", ans, 5000) < 0) {
            LOG_T("error response\n");
            return 0;
        }
        // Only the fifth field matters, yet all five must parse to reach it: "^SYSINFO:2,3,0,5,1"
        // gives e = 1, a valid card.
        if (sscanf(ans, "^SYSINFO:%d,%d,%d,%d,%d", &a, &b, &c, &d, &e) != 5) {
            LOG_T("bad response %s\n", ans);
            return 0;
        }
        static const char* const kStates[] = {"Invalid USIM card state or pin code locked", "Valid USIM card state",
                                              "USIM is invalid in case of CS", "USIM is invalid in case of PS",
                                              "USIM is invalid in case of either CS or PS"};
        if (e == 255) {
            LOG_T("no sim\n");
            return -1;
        }
        // The range test keeps the index inside the five entries of kStates; any other value is
        // only logged.
        if (e >= 0 && e <= 4)
            LOG_T("%s\n", kStates[e]);
        else
            LOG_T("Unknown sim state %d\n", e);
    } else if (IsSeiko()) {
        char state[257];
        if (AT("AT*USIMSTATUS?", ans, 5000) < 0) {
            LOG_T("error response\n");
            return 0;
        }
        if (sscanf(ans, "*USIMSTATUS: %256s", state) != 1) {
            LOG_T("bad response %s\n", ans);
            return 0;
        }
        if (strstr(state, "ERROR")) {
            LOG_T("no sim\n");
            return -1;
        }
        // A busy card gives the same -1 as an absent one, so the caller cannot tell the two apart.
        if (strstr(state, "BUSY")) {
            LOG_T("SIM BUSY\n");
            return -1;
        }
        if (strstr(state, "READY"))
            LOG_T("SIM READY\n");
        else
            LOG_T("unknown state %s\n", state);
    }

    if (IsSupportCPIN()) {
        // The state starts at the eighth character, after the seven of "+CPIN: ", so an answer
        // that ends there counts as unreadable.
        if (AT("AT+CPIN?", ans, 5000) < 0 || strncmp(ans, "+CPIN: ", 7) != 0 || ans[7] == 0) {
            LOG_T("bad response %s\n", ans);
            return 0;
        }
        if (strstr(ans, "SIM PIN")) {
            LOG_T("SIM LOCK..... must be exec AT+CPIN=xxxx\n");
            return -2;
        }
        if (!strstr(ans, "READY")) {
            LOG_T("pinlock %s\n", ans);
            return -2;
        }
        if (AT("AT+CIMI", ans, 5000) < 0) {
            LOG_T("bad response %s\n", ans);
            return 0;
        }
        // AT+CIMI returns the subscriber number, and 00101 is the prefix of the test network. If
        // SKIP_CHECK_TEST_SIM exists in the environment, whatever its value, such a card is
        // handled as an ordinary one.
        const bool testSim = getenv("SKIP_CHECK_TEST_SIM") == nullptr && strncmp(ans, "00101", 5) == 0;
        if (!testSim) {
            if (IsHE910() && IsForNorvalk()) {
                char cls[257] = "";
                // %256s keeps the quotes of the answer, so the comparison text contains them too.
                // A failed query also leads to the set command, whose own result is not checked.
                if (AT("AT+CGCLASS?", ans, 1000) >= 0 && sscanf(ans, "+CGCLASS: %256s", cls) == 1 &&
                    strcmp(cls, "\"CG\"") == 0) {
                    LOG_T("CGCLASS matching CG\n");
                } else {
                    dr_syslog_info("not matching CGCLASS");
                    AT("AT+CGCLASS=\"CG\"", ans, 10000);
                }
                int ws = -1;
                if (AT("AT+WS46?", ans, 1000) >= 0 && sscanf(ans, "+WS46: %d", &ws) == 1 && ws == 22) {
                    LOG_T("WS45 matching 22\n");
                } else {
                    LOG_T("not matching WS45\n");
                    AT("AT+WS46=22", ans, 1000);
                }
            }
        } else {
            LOG_T("Inserted Test SIM\n");
            if (IsHE910()) {
                char cls[257] = "";
                if (AT("AT+CGCLASS?", ans, 1000) >= 0 && sscanf(ans, "+CGCLASS: %256s", cls) == 1 &&
                    strcmp(cls, "\"A\"") == 0) {
                    LOG_T("CGCLASS matching A\n");
                } else {
                    dr_syslog_info("not matching CGCLASS");
                    AT("AT+CGCLASS=\"A\"", ans, 10000);
                }
            }
            // On other modules a test SIM ends here. The LE910 SVNA first gets its context and the
            // CGAUTO setting, so the calls that find this done return -3 as well.
            if (!IsLE910_SVNA()) return -3;
            if (!g_LteContextDone) {
                // The set command goes out only if the query succeeded. The done flag is set after
                // both, so a failure in either is tried again at the next check.
                if (AT("AT+CGDCONT?", ans, 5000) < 0 || AT("AT+CGDCONT=1,\"IPV4V6\",\"\"", ans, 5000) < 0) {
                    LOG_T("bad response %s\n", ans);
                    return 0;
                }
                g_LteContextDone = 1;
            }
            if (g_CgautoDone) return -3;
            int v;
            if (AT("AT+CGAUTO?", ans, 5000) < 0) {
                LOG_T("bad response %s\n", ans);
                return 0;
            }
            // An answer without a number leaves g_CgautoDone at 0, so the next check asks again.
            if (sscanf(ans, "+CGAUTO: %d", &v) != 1) return -3;
            if (v == 1) {
                LOG_T("CGAUTO already turn on\n");
                g_CgautoDone = 1;
                return -3;
            }
            LOG_T("CGAUTO : %d\n", v);
            // Each command is sent only if the one before was accepted, and the storing AT&W0
            // comes last so that it saves the new setting. A failure on the way leaves
            // g_CgautoDone at 0, and the next check starts again from the query.
            if (AT("AT+CGAUTO=1", ans, 5000) >= 0 && AT("AT&P0", ans, 5000) >= 0 && AT("AT&W0", ans, 5000) >= 0) {
                g_CgautoDone = 1;
                LOG_T("CGAUTO turn on & save to NV\n");
                return -4;
            }
            LOG_T("bad response %s\n", ans);
            return 0;
        }
    }

    if (IsForRZ5() && IsTelitGSM()) {
        LOG_T("Now check AT+WS46\n");
        // Setting and verifying share the loop. With 22 wanted and 12 in the module, the first
        // pass reads 12 and sends 22, and the second reads 22 and stops. An unreadable answer uses
        // up a pass. The outcome does not change the 0 returned below.
        for (int i = 0; i < 3; i++) {
            int ws;
            if (AT("AT+WS46?", ans, 1000) < 0 || sscanf(ans, "+WS46: %d", &ws) != 1) continue;
            LOG_T("AT+WS46? response %d\n", ws);
            if (mAtWs46 == 0) break;
            if (mAtWs46 == ws) {
                LOG_T("AT+WS46? response is same to config(%d)\n", ws);
                break;
            }
            LOG_T("AT+WS46? response %d, now Set %d\n", ws, mAtWs46);
            char cmd[32];
            snprintf(cmd, sizeof cmd, "AT+WS46=%d", mAtWs46);
            LOG_T("cmd execute : %s\n", cmd);
            AT(cmd, ans, 1000);
        }
    }
    return 0;
}

// Brings context 1 of the module in line with m3GApn. Returns 0 when the APN already matches or
// was rewritten, and -1 on failure or when the module and build are not the pair handled here.
int CModemCtrl::CmdDefinePDPcontext() {
    char ans[257] = "";
    int r = AT("AT+CGDCONT?", ans, 1000);
    if (r < 0) {
        LOG_E("ExecuteATCmd :ret value %d %s\n", r, "AT+CGDCONT?");
        return -1;
    }
    if (!(IsLE910_SVNA() && IsForNorvalk())) return -1;
    int cid = 0;
    char type[257] = "", apn[257] = "", addr[257] = "";
    // The APN is usable even when fewer than four items parse, because %[ needs at least one
    // character. For +CGDCONT: 1,"IP","web.sktelecom.com","" the scan stops at the empty address
    // with 3, so nothing is logged, but `apn` is filled for the comparison below. An empty APN
    // leaves the buffer's initial empty string.
    if (sscanf(ans, "+CGDCONT: %d, \"%256[^\"]\", \"%256[^\"]\", \"%256[^\"]\"", &cid, type, apn, addr) == 4)
        LOG_T("cid(%d), pdp_type(%s), apn_name(%s), pdp_addr(%s)\n", cid, type, apn, addr);
    // Must come before the comparison: it may fill an empty m3GApn with the operator's default.
    CheckNetworkProvider();
    if (strcmp(text(m3GApn), apn) == 0) return 0;
    char cmd[300];
    if (m3GApn && *m3GApn) {
        // The APN goes between the command's quotes: a quote or line end in it would add commands.
        if (!link_apn_ok(m3GApn)) {
            LOG_E("APN refused: only letters, digits, '.' and '-' may be sent to the module\n");
            return -1;
        }
        LOG_T("APN change : %s -> %s\n", apn, m3GApn);
        snprintf(cmd, sizeof cmd, "AT+CGDCONT=1,\"IP\",\"%s\"", m3GApn);
    } else {
        // With the context number alone, the command removes the definition of context 1.
        snprintf(cmd, sizeof cmd, "AT+CGDCONT=1");
    }
    r = AT(cmd, ans, 1000);
    if (r < 0) {
        LOG_E("ExecuteATCmd :ret value %d %s\n", r, cmd);
        return -1;
    }
    return 0;
}

// Sends the PDP login, or resets it to type 0 when the type, the user or the password is not set.
// Returns -1 for other modules and builds, which Register ignores.
int CModemCtrl::CmdPDPauth() {
    if (!(IsLE910_SVNA() && IsForNorvalk())) return -1;
    char cmd[600], shown[600], ans[257] = "";
    if (m3GAuth > 0 && m3GUser && *m3GUser && m3GPass && *m3GPass) {
        // User and password sit between the command's quotes: a quote or a line end would end
        // the command early and let the rest run as further commands.
        if (!link_at_text_ok(m3GUser) || !link_at_text_ok(m3GPass)) {
            LOG_E("PDPAUTH refused: the user or the password holds a quote or a control character\n");
            return -1;
        }
        snprintf(cmd, sizeof cmd, "AT#PDPAUTH=1,%d,\"%s\",\"%s\"", m3GAuth, m3GUser, m3GPass);
        snprintf(shown, sizeof shown, "AT#PDPAUTH=1,%d,\"%s\",\"****\"", m3GAuth, m3GUser);
    } else {
        LOG_T("PDPAUTH reset\n");
        snprintf(cmd, sizeof cmd, "AT#PDPAUTH=1,0");
        snprintf(shown, sizeof shown, "%s", cmd);
    }
    LOG_T("CMD execute : %s\n", shown);
    // The exchange's own log lines show `shown`, the command without the password.
    int r = ExecuteAtCmd((std::string(cmd) + "\r\n").c_str(), ans, 1000, shown);
    if (r < 0) {
        LOG_E("ExecuteATCmd :ret value %d %s\n", r, shown);
        return -1;
    }
    return 0;
}

// Reads the operator name, fills in missing access data for a home operator and makes sure that a
// dial string exists. Values already set are kept, so repeated calls change nothing once the
// fields are filled. When AT+COPS? fails it returns before the dial default is reached.
int CModemCtrl::CheckNetworkProvider() {
    char ans[257] = "";
    if (IsSupportCOPS()) {
        // Selects automatic registration and the long alphanumeric operator name, the form that
        // the names in kOperatorDefaults are compared with.
        AT("AT+COPS=0,0", ans, 1000);
        LOG_T("cops resp = %s\n", ans);
        int r = AT("AT+COPS?", ans, 1000);
        if (r < 0) {
            LOG_E("ExecuteATCmd :ret value %d\n", r);
            return r;
        }
        LOG_T("cops = %s\n", ans);
        int mode, format, rat;
        char oper[257] = "";
        // +COPS: 0,0,"olleh",2 yields all four items and matches the second table entry. Without a
        // current operator the answer has fewer items; that is logged and the dial default below
        // still applies.
        if (sscanf(ans, "+COPS: %d,%d,\"%256[^\"]\",%d", &mode, &format, oper, &rat) == 4) {
            dr_syslog_info("Service Info:%s mode=%d, format=%d, oper=%s, rat=%d", mRoaming ? "ROAMING" : "LOCAL", mode,
                           format, oper, rat);
            // A configured APN is never replaced, and a roaming operator's name is not looked up.
            if (!mRoaming && (!m3GApn || !*m3GApn)) {
                dr_syslog_info("Auto assign 3G info");
                const operator_default_t* found = nullptr;
                for (const operator_default_t& o : kOperatorDefaults)
                    for (const char* name : o.names)
                        if (name && strcmp(name, oper) == 0) found = &o;
                if (found) {
                    set_text(m3GApn, found->apn);
                    // User and password are emptied along with the new APN, so that an earlier
                    // login is not sent with the operator's default access point.
                    set_text(m3GUser, "");
                    set_text(m3GPass, "");
                    set_text(m3GSmsc, found->smsc);
                } else {
                    dr_syslog_info("Unknown network provider");
                }
            }
        } else {
            LOG_E("invalid COPS %s\n", ans);
        }
    }
    // The digits after "*99***" name the context to dial: mLe910Cid = 3 gives "*99***3#". Without
    // a context number "*99#" is used.
    if (!m3GDial || !*m3GDial) {
        char dial[32];
        if (IsSeiko())
            snprintf(dial, sizeof dial, "*99***3#");
        else if (IsLE910_SVNA() && mLe910Cid >= 1)
            snprintf(dial, sizeof dial, "*99***%d#", mLe910Cid);
        else
            snprintf(dial, sizeof dial, "*99#");
        set_text(m3GDial, dial);
    }
    dr_syslog_info("APN %s, DIAL %s, USER %s", text(m3GApn), text(m3GDial), text(m3GUser));
    return 0;
}

// Reads the registration state and, once registered, runs the side tasks. Returns 0 when done, 1
// while searching, 2 while the phone number is still awaited and 10 for an unknown state. Negative
// results are -1 rejected, -3 and -4 for a failed status query, and -5 not searching.
int CModemCtrl::Register() {
    int stat = 0;
    int r = CmdNetworkRegister(&stat);
    if (r == -1) {
        dr_syslog_info("may be sim error, sleep 3 sec");
        return -3;
    }
    if (r != 0) {
        dr_syslog_info("may be dongle error, sleep 3 sec");
        return -4;
    }
    switch (stat) {
    case 0: dr_syslog_info("not searching"); return -5;
    case 1:
        dr_syslog_info("Register Local");
        // Must be cleared before the call below, which assigns operator defaults only when
        // mRoaming is 0.
        mRoaming = 0;
        CheckNetworkProvider();
        break;
    case 2: dr_syslog_info("Searching "); return 1;
    case 3:
        dr_syslog_info("Reject");
        // Corrects the module's APN where it differs, so that a later attempt can use it. The
        // rejection is reported either way.
        CmdDefinePDPcontext();
        return -1;
    case 4: LOG_T("Unknown reasons\n"); return 10;
    case 5:
        dr_syslog_info("Register Roaming");
        mRoaming = 1;
        break;
    default: dr_syslog_info("Unknown status_network_registration: %d", stat); return 10;
    }
    // Reached only for the states 1 and 5. While the number is awaited, the SMS and login steps
    // are put off to a later call.
    if (CheckPhoneNumber() < 0) return 2;
    CheckSMS();
    CmdPDPauth();
    return 0;
}

// Reports the registration state through `stat`, which is meaningful only when 0 is returned. An
// answer that cannot be parsed gives -1, which Register treats as a SIM problem; a missing port, a
// failed activation or a failed AT+CGREG? gives -2.
int CModemCtrl::CmdNetworkRegister(int* stat) {
    char ans[257] = "";
    if (!m3GStatusPort) {
        LOG_E("Network Device dosn't exist %d\n", -2);
        return -2;
    }
    // Runs before the state is asked, since a CDMA module may first have to be activated for its
    // network.
    int r = CmdActivate();
    if (r < 0) {
        LOG_E("failed to CmdActivate(), %d\n", r);
        return -2;
    }
    if (!IsTelitCDMA()) {
        r = AT("AT+CGREG?", ans, 1000);
        if (r < 0) {
            LOG_E("ExecuteATCmd :ret value %d %s\n", r, "AT+CGREG?");
            return -2;
        }
        int n, s;
        // The second number is the state: "+CGREG: 0,5" gives s = 5, roaming. The first is the
        // reporting mode and is not used.
        int got = sscanf(ans, "+CGREG: %d,%d", &n, &s);
        if (got < 2) {
            LOG_E("sscanf error :ret value %d :%s\n", got, ans);
            return -1;
        }
        *stat = s;
        // This dongle reports its packet registration late: ask the circuit one then.
        if (!(mUsbId == 0x12d11c05u && s == 0)) return 0;
    }
    // CDMA modules come straight here, as AT+CGREG is not sent to them. For the dongle above, the
    // circuit state replaces the 0 stored in `stat`.
    return CmdNetworkRegister2(stat);
}

int CModemCtrl::CmdNetworkRegister2(int* stat) {
    char ans[257] = "";
    if (!m3GStatusPort) {
        LOG_E("Network Device dosn't exist %d\n", -1);
        return -1;
    }
    int r = AT("AT+CREG?", ans, 1000);
    if (r < 0) {
        LOG_E("ExecuteATCmd :ret value %d %s\n", r, "AT+CREG?");
        return r;
    }
    int n, s;
    int got = sscanf(ans, "+CREG: %d,%d", &n, &s);
    if (got < 2) {
        LOG_E("sscanf error :ret value %d :%s\n", got, ans);
        return -1;
    }
    *stat = s;
    return 0;
}

// Carries out a requested clearing of the activation record, for every module type, then activates
// a CDMA module whose firmware calls for it.
int CModemCtrl::CmdActivate() {
    if (exists(kActivationClear)) {
        // The record goes first and the marker last: if the process stops in between, the marker
        // is still there and the clearing is repeated.
        if (exists(kActivationRecord)) bsp_unlink(kActivationRecord);
        bsp_unlink(kActivationClear);
    }
    if (!IsTelitCDMA()) return 0;
    char ans[257] = "";
    int r = AT("AT+GMR", ans, 1000);
    if (r < 0) {
        LOG_E("ExecuteATCmd :ret value %d %s\n", r, "AT+GMR");
        return -2;
    }
    int v1 = 0, v2 = 0, v3 = 0;
    // A version that does not parse leaves v3 at 0 and so triggers no activation. For a third
    // number of 125, 125 / 10 = 12 and 12 % 10 = 2, so the activation runs; 115 gives 1 and it
    // does not.
    sscanf(ans, "%d.%d.%d", &v1, &v2, &v3);
    // Tens digit 2 of the third number: the firmware for the Verizon network.
    if ((v3 / 10) % 10 == 2) CmdActivateDe910Verizon();
    // A failed activation does not hold up registration. No record was written for it, so the next
    // call tries again.
    return 0;
}

// Runs the activation sequence unless the record shows a recent one. Returns 0 when activated and
// -2 when a step fails.
int CModemCtrl::CmdActivateDe910Verizon() {
    const long today = days_since_epoch();
    std::string rec;
    if (link_read_file(kActivationRecord, &rec) == 0) {
        char* end = nullptr;
        long day = strtol(rec.c_str(), &end, 10);
        // A record of day 20000 holds up to and including day 20179; on day 20180 the sequence
        // runs again. A clock earlier than the recorded day gives a negative difference and also
        // counts as activated. Text without a leading number counts as no record.
        if (end != rec.c_str() && today - day <= 179) {
            LOG_T("DE910-DUAL is already activated for VERIZON\n");
            return 0;
        }
        if (end != rec.c_str()) LOG_T("DE910-DUAL activation for VERIZON is expired.\n");
    }
    static const struct {
        const char* cmd;
        int ms;
    } kSteps[] = {{"ATD*22899;", 5000}, {"AT+CREG?", 1000}, {"AT#SGACT=1,1", 10000}, {"AT#SGACT=1,0", 10000},
                  {"AT#MODEM?", 1000}};
    char ans[257];
    // The steps run in order, and the first failure leaves before the record is written, so the
    // next attempt starts from the first step.
    for (const auto& s : kSteps) {
        int r = AT(s.cmd, ans, s.ms);
        if (r < 0) {
            LOG_E("ExecuteATCmd :ret value %d %s\n", r, s.cmd);
            return -2;
        }
    }
    // Parent before child, since mkdir creates one level. The results are ignored because the
    // directories may already exist.
    bsp_mkdir("/mnt/user0", 0755);
    bsp_mkdir("/mnt/user0/config", 0755);
    link_write_file(kActivationRecord, std::to_string(today), 0644);
    return 0;
}

// Stores the SIM's number in mID, or empties it on failure. The first four failures return -1,
// which makes Register answer 2; from the fifth on 0 is returned, so that an unreadable number
// cannot block the link for good. DataConnect resets the count.
int CModemCtrl::CheckPhoneNumber() {
    char number[128] = "";
    if (CmdCallerNumber(number) != 0) {
        mID[0] = 0;
        mPhoneTries++;
        return mPhoneTries < 5 ? -1 : 0;
    }
    snprintf(mID, sizeof mID, "%s", number);
    dr_syslog_info("USIM Caller Number: %s ", mID);
    return 0;
}

// `number` must have room for 128 bytes: up to 127 characters and the terminator. It is written
// only when 0 is returned.
int CModemCtrl::CmdCallerNumber(char* number) {
    char ans[257] = "";
    int r = AT("AT+CNUM", ans, 1000);
    if (r < 0) {
        LOG_E("ExecuteATCmd :ret value %d\n", r);
        return r;
    }
    char label[257], num[128];
    // The label takes everything up to the first comma: +CNUM: "own","12345",129 gives the label
    // +CNUM: "own" and the number 12345.
    if (sscanf(ans, "%256[^,],\"%127[^\"]\"", label, num) == 2) {
        strcpy(number, num);
        return 0;
    }
    // A bare OK means that the SIM stores no number of its own. It counts as success with an empty
    // string, so it uses up no try.
    if (strncmp(ans, "OK", 2) == 0) {
        number[0] = 0;
        return 0;
    }
    return -1;
}

// Empties the message store: listing in PDU mode marks unread messages as read, and AT+CMGD=1,1
// then deletes the read ones. This is best effort, with 0 returned whatever the module answers.
int CModemCtrl::CheckSMS() {
    if (!IsSupportSMS()) return 0;
    char ans[257] = "";
    AT("AT+CMGF=0", ans, 1000);
    LOG_T("cmgf resp = %s\n", ans);
    // Cleared before each exchange so that a failed one does not log the previous answer.
    ans[0] = 0;
    AT("AT+CMGL", ans, 5000);
    LOG_T("cmgl resp = %s\n", ans);
    ans[0] = 0;
    AT("AT+CMGD=1,1", ans, 5000);
    LOG_T("cmgd resp = %s\n", ans);
    return 0;
}

// Dials and returns 0 only if ppp0 is really there afterwards. When PppConnect fails, a pppd that
// may still be running is ended.
int CModemCtrl::DataConnect() {
    mPhoneTries = 0;
    CheckSignal();
    if (PppConnect() != 0) {
        Network3gDown();
        return -1;
    }
    if (is_iface_exist("ppp0") == 1) {
        LOG_T("PPP_CONNECTION: OK\n");
        // Route through the link unless a default route is already there.
        char routes[4096];
        // If the routing table cannot be read, no route is added.
        if (exec_capture(routes, sizeof routes, {"route"}) >= 0 && !strstr(routes, "default")) {
            exec_system({"route", "add", "default", "ppp0"});
            LOG_T("add default route ppp0\n");
        }
        // Stays set while the link is up; Network3gDown clears it.
        mQuiet = 1;
        return 0;
    }
    dr_syslog_info("PPP_CONNECTION: NG");
    return -1;
}

int CModemCtrl::DataDisconnect() {
    Network3gDown();
    return 0;
}

int CModemCtrl::IsDataConnected() { return is_iface_exist("ppp0") != 0 ? 1 : 0; }

// Checks the settings, builds the peer and chat files from their templates and runs pppd on the
// data port. Returns 0 when pppd reported no error; DataConnect then checks the interface itself.
int CModemCtrl::PppConnect() {
    // Checked before anything is written: a line end in a value would add pppd options (a
    // "connect" or "plugin" line runs programs as root) and a quote would end the chat string.
    if (!link_text_ok(m3GUser) || !link_text_ok(m3GPass)) {
        LOG_E("PPP user or password refused: it holds a control character\n");
        return -1;
    }
    if (!link_apn_ok(m3GApn) || !link_dial_ok(m3GDial)) {
        LOG_E("APN or dial string refused: APN takes letters, digits, '.', '-'; dial takes digits, '*', '#'\n");
        return -1;
    }
    std::string peer, connect, disconnect;
    // All templates are read before the first file is written, so a missing one leaves the files
    // of an earlier dial untouched.
    if (link_read_file(kPppPeerTemplate, &peer) != 0 || link_read_file(kPppConnectTemplate, &connect) != 0 ||
        link_read_file(kPppDisconnectTemplate, &disconnect) != 0) {
        LOG_E("PPP templates under /etc/ppp/peers missing\n");
        return -1;
    }
    ppp_connect_opts_t o;
    o.apn = m3GApn;
    o.dial = m3GDial;
    o.seiko = IsSeiko();
    o.no_apn = IsNotSupportAPN();
    // Requested only when neither a user nor a password is set, on this module and build.
    o.activate_context = IsForNorvalk() && IsHE910() && (!m3GUser || !*m3GUser) && (!m3GPass || !*m3GPass);
    // Skips the six characters of "*99***" to log the context part: "*99***3#" logs "3#".
    if (m3GDial && strstr(m3GDial, "*99***")) LOG_T("tmp:%s\n", strstr(m3GDial, "*99***") + 6);
    // Written in this order and stopped at the first failure. pppd is started only when all three
    // files are complete, since its call refers to them.
    if (link_write_file(kPppPeerFile, ppp_edit_peer(peer, m3GUser, m3GPass)) != 0 ||
        link_write_file(kPppConnectFile, ppp_edit_connect(connect, o)) != 0 ||
        link_write_file(kPppDisconnectFile, disconnect) != 0) {
        LOG_E("PPP files under /tmp cannot be written\n");
        return -1;
    }
    // pppd returns once the link is up or has failed; its output is passed through.
    int r = exec_passthrough({"pppd", "call", "hsdpa1", text(m3GDataPort)});
    if (r < 0) {
        LOG_T("error %d: %s\n", r, "PppConnect");
        dr_syslog_info("error %d: %s", r, "PppConnect");
        return -1;
    }
    return 0;
}

// Ends pppd by name, so every pppd process on the device is hit, not just the one started here.
// mQuiet is cleared even if none was running.
int CModemCtrl::Network3gDown() {
    LOG_T(">>>> %s\n", "killall pppd");
    dr_syslog_info(">>>> %s", "killall pppd");
    int r = exec_system({"killall", "pppd"});
    mQuiet = 0;
    return r;
}
