"""The README's hooks for failed batches: a bounded retry, and a split in halves that finds
the records a store refuses. The README shows the same code; the tests use it from here."""

import time


def retrying(store, attempts=3, first_pause=0.05):
    """An on_error hook that gives a failed batch to store() again, until `attempts` calls in
    all (the callback's own was the first) have been made, pausing longer before each. The
    worker waits meanwhile, and so does the queue. The last failure is raised again, which
    the manager writes as its "Flush failed" line."""

    def on_error(batch, error):
        pause = first_pause
        for _ in range(attempts - 1):
            time.sleep(pause)
            pause *= 2
            try:
                store(batch)
                return
            except Exception as again:
                error = again
        raise error

    return on_error


def splitting(store, set_aside):
    """An on_error hook that stores what it can of a failed batch: each half is stored on its
    own, and a half that fails is split again, until a single record is left, which goes to
    set_aside(record, error)."""

    def on_error(batch, error):
        if len(batch) == 1:
            set_aside(batch[0], error)
            return
        middle = len(batch) // 2
        for half in (batch[:middle], batch[middle:]):
            try:
                store(half)
            except Exception as failure:
                on_error(half, failure)

    return on_error
