/*
 * Changes and reads a shared abort flag atomically, so that an ignition-off cut cannot replace a
 * stop asked at the same moment.
 */
#include "transfer_abort.h"

bool transfer_ask_off_cut(std::atomic<int>* flag) {
    int clear = TRANSFER_RUN;
    return flag && flag->compare_exchange_strong(clear, TRANSFER_OFF_CUT);
}

bool transfer_ask_stop(std::atomic<int>* flag) {
    // exchange also overwrites TRANSFER_OFF_CUT; the result is then false.
    return flag && flag->exchange(TRANSFER_STOP) == TRANSFER_RUN;
}

bool transfer_abort_due(int asked, bool body_sent) {
    if (asked == TRANSFER_RUN) return false;
    return asked != TRANSFER_OFF_CUT || !body_sent;
}

bool transfer_abort_due(const std::atomic<int>* flag, bool body_sent) {
    return flag && transfer_abort_due(flag->load(), body_sent);
}
