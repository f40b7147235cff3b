"""A record offered to a worker that has gone to sleep wakes it at once: no wake-up is lost
between the producer's offer and the worker's last look before it sleeps."""

import time

from batch_helpers import NEVER, WAIT, Recorder
from support import hang_guard

from tamblor_core import NativeBatchManager

# Far longer than the worker polls before it sleeps (microseconds), so each record below finds
# it asleep. There is no event for "the worker sleeps", so this pause is the only way there.
ASLEEP_AFTER = 0.01


def test_single_records_reach_a_sleeping_worker():
    recorder = Recorder()
    # Each record is a batch by itself; nothing is ever flushed by time.
    manager = NativeBatchManager(recorder, 1, NEVER)
    try:
        with hang_guard():
            for sent in range(1, 41):
                time.sleep(ASLEEP_AFTER)
                manager.add_object(sent, {})
                assert recorder.wait_for_records(sent, WAIT), f"record {sent} never arrived"
        assert recorder.collections == list(range(1, 41))
    finally:
        manager.shutdown()
