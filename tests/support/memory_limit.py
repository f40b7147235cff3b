"""For a child interpreter: one step run under an address-space limit a little above what the
process uses now, so that a large allocation of the step is refused."""

import resource


def limited(headroom, step):
    """What `step()` gave: "returned", or [type name, text] of the MemoryError it raised."""
    with open("/proc/self/statm") as statm:
        used = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + headroom, resource.RLIM_INFINITY))
    try:
        step()
        return "returned"
    except MemoryError as error:
        return [type(error).__name__, str(error)]
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)
