import signal
import sys

from .signals import TAKEN

# The run takes its signals from its first instruction: blocked here, before
# the run is loaded, they wait for its handlers (job.main), which let them
# through once in place.
signal.pthread_sigmask(signal.SIG_BLOCK, TAKEN)
from .job import main  # noqa: E402

sys.exit(main(sys.argv[1:]))
