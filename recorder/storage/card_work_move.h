// The network programs keep their queued work (the notification service's outbox of alert mails
// and SMS, the fleet clients' event records, closed clips and drive batches) under the primary
// card's tmp folder. When another card becomes the primary one (a card given up), that work is
// moved to it before a program starts there: each file copied under a temporary name, renamed
// into place without replacing a file, and removed from the old card only once its copy is whole.
// A name already on the new card is skipped and a file that cannot be read stays where it is
// (one log line). One move holds at most a bounded number of files and bytes.
#pragma once

// Lists the queued work on card `from` to move to card `to`; the number of files listed (0 for
// a bad or equal pair, or nothing queued).
int card_work_list(int from, int to);
// Files listed and not moved yet.
int card_work_pending();
// Moves the next listed file; the files left to move.
int card_work_move_next();
// Lists and moves everything at once (the start-up).
void card_work_move_all(int from, int to);
// Forgets the list.
void card_work_clear();
// The start-up, once the roles are set and before the network program starts on card `p1`:
// the queued work on every other mounted card (a card given up, or the primary of a start made
// while this card was out) is moved to it, whatever made the primary change.
void card_work_gather(int p1);
