// What a failed write on a card means for the card. Only a card error counts toward the card's
// corrupted-card flag: a full card (ENOSPC, EDQUOT with the card's free space under the overwrite's
// card-full figure; with room left they are card errors once they repeat for two seconds) asks the
// overwrite for room at once, and a card that has left its slot (pulled) is not counted, now or for
// the rest of the run. A folder missing on the path (ENOENT) is the recorder's, not the card's:
// never counted.
#pragma once

// A write, sync, open or folder creation on the card in `slot` failed with `err` (the errno of
// the failed call). 1 when it was counted as a card write failure, 0 when not (card full, card
// gone, bad slot).
int sd_write_failed(int slot, int err);
// 1 when `err` says the card has no room left (ENOSPC, EDQUOT); whether it is a card error
// depends on the card's free space (sd_card_full).
int sd_err_is_full(int err);
// 1 when the card in `slot` has no more free space than the overwrite's card-full figure
// (OW_FAIL_FREE_K); 0 with more, or when its free space cannot be read.
int sd_card_full(int slot);
// The card in `slot` left its slot in this run (seen by the card watch): its failures are not
// counted until the next start (the state monitor also drops those counted before it was seen).
void sd_card_left(int slot);
// 1 when the card in `slot` left its slot in this run.
int sd_card_has_left(int slot);
// 1 when the slot's block device is there now.
int sd_card_present(int slot);
// Tests: forgets the cards that left and the "no room" failures seen.
void sd_write_fail_reset();
// The monotonic clock (ms) card failures are timed on: the repeat of a "no room" with room left,
// and how long a failed card has stayed in its slot.
long long sd_write_fail_now_ms();
// Tests: that clock; nullptr restores CLOCK_MONOTONIC.
void sd_write_fail_set_clock(long long (*now_ms)());
