// What a failed write on a card means for the card. Only a card error counts toward the card's
// corrupted-card flag: a full card (ENOSPC, EDQUOT) asks the overwrite for room at once, and a
// card that has left its slot (pulled) is not counted, now or for the rest of the run.
#pragma once

// A write, sync, open or folder creation on the card in `slot` failed with `err` (the errno of
// the failed call). 1 when it was counted as a card write failure, 0 when not (card full, card
// gone, bad slot).
int sd_write_failed(int slot, int err);
// 1 when `err` means the card has no room left (not a card error).
int sd_err_is_full(int err);
// The card in `slot` left its slot in this run (seen by the card watch): its failures are not
// counted until the next start (the state monitor also drops those counted before it was seen).
void sd_card_left(int slot);
// 1 when the card in `slot` left its slot in this run.
int sd_card_has_left(int slot);
// 1 when the slot's block device is there now.
int sd_card_present(int slot);
// Tests: forgets the cards that left.
void sd_write_fail_reset();
