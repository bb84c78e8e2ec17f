// Board-internal: where the file calls of the layer meet the power-cut model (sim_fault.h).
// Each hook is called only when sim_fault_active() is true, so an idle layer pays one relaxed
// atomic load per call and nothing else.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

extern std::atomic<bool> g_sim_fault_active;

inline bool sim_fault_active() {
#ifdef DR_BOARD_SIM
    return g_sim_fault_active.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

// The host path a call on `host` acts on once the links on its way are followed (the last name
// too when `follow_last`: an open, a truncate, a chmod, a statfs; not for a rename, an unlink, a
// mkdir or a symlink, which act on the name itself). A link's absolute target is a board path,
// unless it already names the root; ".." never climbs above the root. So a file reached through
// a link to a card ("/tmp/network" to a card's tmp folder) is that card's file. A relative path
// comes back as it is, and so does one whose links loop; one outside the root is resolved from
// the host's "/" (it names no card either way).
std::string board_resolved_host(const std::string& host, bool follow_last);

// File data through a descriptor. `offset` < 0: write at the file position.
ssize_t sim_fault_write(int fd, const void* buf, size_t len, off_t offset);
int sim_fault_fsync(int fd);
int sim_fault_ftruncate(int fd, off_t len);
// Calls on host paths (already mapped).
int sim_fault_truncate(const std::string& host, off_t len);
int sim_fault_rename(const std::string& from, const std::string& to);
int sim_fault_unlink(const std::string& host);
// Open of a host path with open(2) flags; records a file made or truncated on a card.
int sim_fault_open(const std::string& host, int flags, mode_t mode);
// True (errno set) when a failing open armed for the host path's logical prefix refuses it.
bool sim_fault_open_refused(const std::string& host);
// True when a failing read is armed for the host path's logical prefix (its stream then reads
// through sim_fault_read).
bool sim_fault_reads_armed(const std::string& host);
// One read of a stream opened on `host`: -1 (errno set) when an armed read fault fails it.
ssize_t sim_fault_read(const std::string& host, int fd, void* buf, size_t len);
// One read of a file descriptor: slowed when a read stall is armed for its file's prefix.
ssize_t sim_fault_read_fd(int fd, void* buf, size_t len);
// A change with no path of a card (a program run, a mount): 0 when allowed, -1 (EIO) after a cut.
int sim_fault_other_change();
// mkdir of a host path: 0 when allowed, -1 (errno set) after a cut or on a dying card.
int sim_fault_mkdir(const std::string& host);
// rmdir, chmod or symlink (`op`, its name in the refusal log) of a host path: 0 when allowed, -1
// (errno set) after a cut or on a dying card.
int sim_fault_path_change(const std::string& host, const char* op);
// A program run through the command runner (it may change a card, as a format does): counted as
// one write. A program that writes a card (`program`, argv[0]: a format) also counts as
// kCardProgramRunBytes (sim_fault.h) of the board's bytes, so a cut counted in bytes can fall while it runs;
// other programs, and a run whose program is not named, count no bytes. 0 run it; 1 the power
// goes while it runs (run it in its cut mode, then call sim_fault_program_cut_done()); -1 (EIO)
// the power is gone, it must not run.
int sim_fault_program_run(const char* program = nullptr);
void sim_fault_program_cut_done();
// One erase or page write of a simulated NAND device: false when the power is gone.
bool sim_fault_device_write();

// What a card slot takes (sim_card.cpp follows the board's entries and tells the layer). A slot
// whose card is out, unmounted or held by the phone refuses every changing call on it, logged as
// the slot's other refusals: EIO for a card gone or held by the phone; by path on an unmounted slot
// what the bare mount point answers (ENOENT, EROFS for a new name right in it: the board's root is
// read-only). A descriptor open on an unmounted card still writes, as on a card detached lazily.
enum { kSimSlotIn = 0, kSimSlotPulled = 1, kSimSlotUnmounted = 2, kSimSlotPhone = 3, kSimSlots = 2 };
// The slot's state changed to `slot_state`. A card pulled settles what it had not written back as
// a cut does; an unmount writes everything back. `arm`: a slot gone arms the layer (a slot found
// gone when the program starts leaves an idle layer idle).
void sim_fault_slot_state(int slot, int slot_state, bool arm = true);
// The slot's state as the board's entries show it now: the card-detect switch, the mount table,
// the phone's hold (sim_card.cpp; takes no lock of the layer).
int sim_card_slot_state_now(int slot);
