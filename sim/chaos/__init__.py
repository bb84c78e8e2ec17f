"""The random whole-system runs, apart (the command is sim/chaos.py, which documents the checks):

  plan       the generator: a seed's scenario, its steps, and what the checks know of its lines
  sampler    the looks at the board's root while a run plays
  evidence   what a run left, read once (outputs, summary, looks, refusals, servers' logs)
  ends, files, removals, recording, recovery, delivery, notices, firmware, output
             the checks, one family a module, each with its excuses beside it
  checks     the list every run is judged by (with sim/chaos_cards.py's, chaos_giveup.py's and
             chaos_mail.py's own)
  plants     a fault of the kind a check exists for, put into a run's evidence
  run        a seed played and judged, and the command's arguments

Every public name of the modules is here too (chaos.check_files, chaos.Evidence, ...), as the
checks' tests and the card, mail and give-up sides use them."""

import os
import sys

# The simulation's modules (board_sim, e2e_common, mdt_reader, chaos_cards, ...) beside this folder.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from .plan import *  # noqa: E402,F401,F403
from .sampler import *  # noqa: E402,F401,F403
from .evidence import *  # noqa: E402,F401,F403
from .ends import *  # noqa: E402,F401,F403
from .files import *  # noqa: E402,F401,F403
from .removals import *  # noqa: E402,F401,F403
from .recording import *  # noqa: E402,F401,F403
from .recovery import *  # noqa: E402,F401,F403
from .delivery import *  # noqa: E402,F401,F403
from .notices import *  # noqa: E402,F401,F403
from .firmware import *  # noqa: E402,F401,F403
from .output import *  # noqa: E402,F401,F403
from .checks import *  # noqa: E402,F401,F403
from .plants import *  # noqa: E402,F401,F403
from .run import *  # noqa: E402,F401,F403
