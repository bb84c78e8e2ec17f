#!/usr/bin/env python3
"""Random whole-system runs: from a seed, a scenario of several boots on a model with card slots,
with or without a network service and its test server, played by board-sim; then the checks of
what must hold whatever happened.

  chaos.py --recorder PATH --peer PATH [--seed N | --seeds N | --seed-list A,B,..] [--keep DIR]
           [--plant NAME] [--print]

The scenario: a model and vendor (automatic format or not, a reboot on a pull or not, the Wi-Fi
SD card or not), one or two cards, a record mode (of those the model takes), the rear camera or
not, a service (none, the fleet service net_zlx, its insurer edition, the v4 service net_zlx4 or
the mail service net_tramo, each with its test server behind a relay); then boots with random
steps (card faults, pulls, fills, keys, shocks, alarm inputs, the ignition, power failure, power
cuts, the link, server errors and slow answers, remote commands, signals, the phone taking the
Wi-Fi SD card), ended by a healthy boot: every fault cleared, cards in, ignition on, link up,
long enough to settle (in the events-only mode with a panic event in it). In half the seeds the
last chaos boot first clears its faults in place (on the Wi-Fi SD card's model the phone may
take the card and give it back then) and plays a recovery phase of its own, with a panic key. A fleet server may turn
the device's event notices on; it then answers those of the healthy phase normally, refusing
(4xx) or in trouble (5xx) for a few calls, and the phase has a panic key's notice in it.

The checks (each failing one names the check, the boot and the file or line):
  ends       no sanitizer report, no unplanned end in any boot, no boot ended early but for the
             reason the recorder logged (a rule's restart, a format, a pull, a remote command it
             took, ...) or a fault still on at its start, no TERM answered by a restart, the healthy
             boot ended by its TERM; no network program ended by a signal or an exit status of 128
             or more that no step caused (the recorder's own KILL or TERM, logged before it), nor
             by itself with nothing that asked it to (a stop, the recorder's end, a power-off)
  board      board-sim's own verdict: each FAILED line of it (a wait that failed outside a boot
             a cut ended, or one the recorder did not leave by ending), its return code
  files      recordings (e-call ones too), driving files and card logs read to their end with
             the tests' readers; to its last whole record only the recording or drive file open
             at the cut or kill that ended its boot (the newest of its card and kind), one whose
             own calls the fault layer refused, or one open while its card lost its writes
  names      the recordings' and card drive files' names hold a sequence number of 1 or more, and
             within a boot each kind's numbers rise in the order the looks first saw the files
  removals   every recording removed by the overwrite went while a limit was exceeded by the
             files on that card then (several gone between two looks: in the overwrite's order
             for the record mode, each with the room the earlier ones freed); nothing else
             removes a recording but a format the rules asked for (a remote format command, the
             automatic format of a card the fault layer refused calls on), or, for one under
             1 MiB, the fault layer's refusal of its own calls in its boot; no e-call recording
             goes but by such a format
  clean      a card gets a corrupted flag, a write-failure count or a format (but a remote one)
             only after the fault layer refused a call on it (sim/card/mmcN.refused): the flag
             within a minute of it, the count in the same boot
  recording  in the healthy phase recording runs as the record mode makes it: frames of every
             enabled channel reach a usable card within a bound all along (continuous modes), or
             the phase's panic event reaches one (the events-only mode); in modes 3 and 4 a panic
             event has its seconds before and after the key in the event folder's recording
  recovery   in a last chaos boot's recovery phase (played whole): recording runs again within
             the bound from its start, as in the healthy phase, its panic key is taken as an
             event, and what waited for the server at its start has left the card by its end;
             but what a rule keeps off until the next start (RECOVERY_RULES: a card in use that
             left its slot, a card whose writes failed, no usable card left, a forced unmount),
             by the recorder's own line before the phase's end
  delivery   every file the looks saw queued on a card, in any boot, reaches the test server after
             it was first seen (found there by what it becomes on the wire), or went by what the
             run recorded: a drop the network program logged under its conditions (a bound's only
             with its card's folder seen over it in what the bound counts, one after N failures
             only with N failed tries of the file logged and N failed calls the relay logged while
             it waited, one as unusable only where a cut, a kill or its card's fault may have
             spoiled it), a format asked for its card, its move to a new primary card (the move
             logged, the copy seen as it went); an upload the server could not decode is no
             arrival; what waited when the healthy phase began has gone by its end (but a file
             the work move could not read, or copied while the old card refused its removal,
             left on the old card with its line), and nothing arrives twice in it. (The insurer
             edition queues nothing on the card: it sends notifications only, from memory.)
  notices    with the fleet server's event notices on: each notice queued in the healthy phase
             reaches the server, or is dropped by the refusal rule with its logged line; none
             arrives twice
  commands   the mail service's command mail, waiting in the POP3 mailbox from the start: once
             fetched it is answered (a reply to the user in the SMTP server's store) or the run
             says why not yet (the reply still queued or in the trash, or seen queued: the
             delivery check's then; the mail in the inbox of a boot that ended right after the
             fetch, with no mailbox check after it; refusals in a card's mail folders, a cut or
             a kill within seconds of the fetch, or its own program's failure to queue the
             reply); never
             fetched only while no mailbox check could reach the server (sim/chaos_mail.py)
  firmware   a firmware image served whole without a length (the host streaming it) is kept by
             the network program, unless a planned end came within seconds of it, or within as
             long after it the relay broke a call off, a card refused calls, or the program was
             killed
  output     the recorder's output stays bounded
  giveup     in a seed of the give-up family (sim/chaos_giveup.py): recording goes on on the card
             left after the give-up, and the boot ends within a bound of its end step
  unused, foreign, cards
             the card states of sim/chaos_cards.py: the pull of slot 0's card it does not use
             leaves recording on slot 1 (its panic event recorded there); another device's
             identity never taken for this one's, its driver files kept; a card put into slot 1
             to stay is used from the next start

--plant NAME plants a fault of the kind a check exists for (into the run or its evidence) to show
that check failing: ends, crash (the network program gets a SIGSEGV at a time no step names: a
seed with a service), board (a wait that fails in the first boot), files, removals (a recording
removed unlogged), roomy (one removed and logged as the overwrite's, on a card with room), small
(one under 1 MiB removed so while its card has a fault that refused none of its calls), ecall
(an e-call recording removed: a seed of record mode 4), format
(a format nothing asked for: removals fails), clean, recording, delivery (work left late), lost
(work dropped unsent: a delivery failure), early (work dropped unsent in the first boot), notice
(the fleet server takes a notice and loses it: a fleet seed), inboot (in a recovery phase the
cards keep nothing written from 8 s after the card is back, as from a recorder that keeps
recording off: recovery fails), command (the mail service's reply to its command mail taken from
what the run left: commands fails; a tramo seed), firmware (the network program's "new firmware"
lines taken from its logs: firmware fails; a seed whose host streams the image), output.
"""

import os
import sys

# The runs' modules are the package beside this file (sim/chaos/): imported by that name, it is the
# folder, not this command.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from chaos.run import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(__doc__))
