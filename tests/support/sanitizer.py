"""What the tests need to know of the sanitizer runtime, when scripts/test.sh preloads it for
the module's tests under ASan; without it both are no-ops.

- SLOWDOWN: how much longer the module's work takes under the sanitizer, for the tests that
  bound it in time (ASan's own figure is about twice as long; 1 without it).
- untracked(): LeakSanitizer's bookkeeping paused around code whose leaks are not ours:
  allocations that the calling thread makes inside it are never reported."""
import contextlib
import ctypes

_PROCESS = ctypes.CDLL(None)  # the preloaded sanitizer runtime's functions, when it is there

SLOWDOWN = 2 if hasattr(_PROCESS, "__asan_init") else 1


@contextlib.contextmanager
def untracked():
    if not hasattr(_PROCESS, "__lsan_disable"):
        yield
        return
    _PROCESS.__lsan_disable()
    try:
        yield
    finally:
        _PROCESS.__lsan_enable()
