// The network programs keep their queued work (the notification service's outbox of alert mails
// and SMS, the fleet clients' event records, closed clips and drive batches) under the primary
// card's tmp folder. When another card becomes the primary one (a card given up), that work is
// moved to it before a program starts there: each file copied under a temporary name, renamed
// into place without replacing a file, and removed from the old card only once its copy is whole.
// A name already on the new card is skipped and a file that cannot be read stays where it is
// (one log line). One move holds at most a bounded number of files and bytes. The notification
// service's inbox moves too, its list of handled mail ids is merged into the new card's (a merged
// list the new card refuses is written again at the next passes; refused for good, the inbox's
// mails wait on the old card with it), and so are its counts of failed fetches and of sends whose
// final reply never came; a fleet client's partial firmware image moves with the identity of its
// offer, or not at all.
//
// The listing reads the folders only; a file is looked at in its pass. A file is copied (or
// compared), and the handled mail ids read, in chunks: a pass of the supervision loop works at most about
// half a second on it and the next pass goes on from there; the start-up's move at most 10 s in
// all, and a file it leaves under way keeps its copy so far (synced, with a note of its source and
// offset) for the next start to go on from, first of its list. A power loss, a stop, a forced
// unmount, or either card pulled, unmounted or taken off ends the move between two chunks: the
// file under way keeps its original, its temporary copy goes, and the rest stays on the old card.
#pragma once

// What the move asks of the layers above it (the cards' taken-off marks and in-flight marks of
// the card unmount); installed by the start-up sequence, an empty entry does nothing.
struct st_WORK_MOVE_SERVICES {
    int (*taken_off)(int slot);  // 1 while the slot is taken off
    int (*io_begin)(int slot);   // 0: the slot's in-flight mark held; -1: taken off
    void (*io_end)(int slot);
};
void card_work_set_services(const st_WORK_MOVE_SERVICES* services);

// Lists the queued work on card `from` to move to card `to`; the number of files listed (0 for
// a bad or equal pair, or nothing queued).
int card_work_list(int from, int to);
// Files listed and not moved yet (the merge of the handled mail ids, while not done, counts one).
int card_work_pending();
// One pass: merges the handled mail ids, moves the next listed file, or goes on with the one under
// way, for at most about half a second (at least one chunk); the files left to move (the one under
// way counted). The listing only names the files: each is looked at in the pass that reaches it,
// and files passed over there (copies the old card kept, past the byte bound) do not end the pass.
int card_work_move_next();
// Lists and moves everything within the start's bound (the start-up).
void card_work_move_all(int from, int to);
// Forgets the list; a file under way is given up (its temporary copy removed, its original kept).
void card_work_clear();
// The caller runs no more passes of this list (the recorder going down, a forced unmount): the
// file under way is given up as by card_work_clear, and one line says why and how many queued
// files stay on the old card. Only the new card is written (the copy's removal): a stalled old
// card does not hold the caller. Nothing listed, nothing logged.
void card_work_abandon();
// The start-up, once the roles are set and before the network program starts on card `p1`:
// the queued work on every other mounted card (a card given up, or the primary of a start made
// while this card was out) is moved to it, whatever made the primary change.
void card_work_gather(int p1);
