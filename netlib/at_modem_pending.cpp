// Network attach and the data link of the modem controller: the least the exchange and the
// controller's life need until they are built in full.
#include "at_modem.h"
#include "dr_log.h"
#include "net_shell.h"

// TODO(build-order): SIM check of the attach step.
int CModemCtrl::SimCheck() { return 0; }
// TODO(build-order): registration of the attach step.
int CModemCtrl::Register() { return -4; }
// TODO(build-order): the PPP data link.
int CModemCtrl::DataConnect() { return -1; }
// TODO(build-order): taking the data link down.
int CModemCtrl::DataDisconnect() {
    Network3gDown();
    return 0;
}
// TODO(build-order): "ppp0" listed, or the list unreadable.
int CModemCtrl::IsDataConnected() { return is_iface_exist("ppp0") != 0 ? 1 : 0; }
// TODO(build-order): radio access selection.
int CModemCtrl::Set3gATWS46(int mode) {
    (void)mode;
    mAtWs46 = 0;
    return 0;
}
// TODO(build-order): PDP context of the LE910 modules.
int CModemCtrl::CmdDefinePDPcontext() { return -1; }
// TODO(build-order): PDP authentication of the LE910 modules.
int CModemCtrl::CmdPDPauth() { return -1; }
// TODO(build-order): operator defaults.
int CModemCtrl::CheckNetworkProvider() { return 0; }
// TODO(build-order): registration queries.
int CModemCtrl::CmdNetworkRegister(int* stat) {
    if (stat) *stat = 0;
    return -1;
}
// TODO(build-order): registration query of the CDMA module.
int CModemCtrl::CmdNetworkRegister2(int* stat) {
    if (stat) *stat = 0;
    return -1;
}
// TODO(build-order): carrier activation.
int CModemCtrl::CmdActivate() { return 0; }
// TODO(build-order): carrier activation of the DE910.
int CModemCtrl::CmdActivateDe910Verizon() { return 0; }
// TODO(build-order): subscriber number.
int CModemCtrl::CheckPhoneNumber() { return 0; }
// TODO(build-order): subscriber number query.
int CModemCtrl::CmdCallerNumber(char* number) {
    if (number) number[0] = 0;
    return -1;
}
// TODO(build-order): clearing the SMS store.
int CModemCtrl::CheckSMS() { return 0; }
// TODO(build-order): dialling with pppd.
int CModemCtrl::PppConnect() { return -1; }
// TODO(build-order): taking the link down.
int CModemCtrl::Network3gDown() {
    LOG_T(">>>> %s\n", "killall pppd");
    int r = exec_system({"killall", "pppd"});
    mQuiet = 0;
    return r;
}
