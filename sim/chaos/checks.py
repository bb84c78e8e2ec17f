"""Every check a run is judged by, in order."""


import chaos_cards
import chaos_giveup
import chaos_mail

from .delivery import check_delivery
from .ends import check_board, check_ends
from .evidence import fail_list
from .files import check_files, check_names
from .firmware import check_firmware
from .notices import check_notices
from .output import check_output
from .recording import check_recording
from .recovery import check_recovery
from .removals import check_clean, check_removals


def check_commands(ev):
    """The mail service's command mail: answered once fetched, or why not by the run's evidence."""
    return fail_list("commands", chaos_mail.check_commands(ev)) if ev.plan.service == "tramo" else []


CHECKS = [check_ends, check_board, check_files, check_names, check_removals, check_clean, check_recording,
          check_recovery, check_delivery, check_notices, check_firmware, check_commands, check_output,
          chaos_giveup.check_giveup] + chaos_cards.CHECKS
