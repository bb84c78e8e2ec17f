#include "rtc.h"

// TODO(build-order): build the TZ rule ("LTC..." with the DST rules) and apply it.
void kv_setup_timezone(int offset, const DST_Data* dst) {
    (void)offset;
    (void)dst;
}
