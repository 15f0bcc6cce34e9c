"""LeakSanitizer's bookkeeping paused around code whose leaks are not ours: allocations that the
calling thread makes inside `untracked()` are never reported. Without the sanitizer's runtime
(anything but the module's tests under ASan in scripts/test.sh) nothing happens."""
import contextlib
import ctypes

_PROCESS = ctypes.CDLL(None)  # the preloaded sanitizer runtime's functions, when it is there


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
