"""Makes the fixtures of tests/support the whole suite's."""

from support.fixtures import hang_guarded, run_python, unraisable

__all__ = ["hang_guarded", "run_python", "unraisable"]
