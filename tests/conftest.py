"""Fixtures of the store tests (helpers in support/object_store.py)."""
import pytest

from support.sanitizer import untracked

# cryptography (under trustme, and oss2 in support.object_store) makes objects as its bindings
# load that CPython's exit never frees. The stacks of some end in CPython's allocator, built
# without frame pointers, where no suppression of tests/python/lsan.supp can name them: what
# the loading allocates is left out of the leak checks instead.
with untracked():
    import trustme

from support.object_store import Probe, probe_environment, running_store  # noqa: E402


@pytest.fixture(scope="session")
def certificate_authority():
    return trustme.CA()


@pytest.fixture
def oss_store(tmp_path_factory, certificate_authority):
    with running_store(certificate_authority, tmp_path_factory.mktemp("ca")) as store:
        yield store


@pytest.fixture
def make_probe(tmp_path):
    """make_probe(env) -> a running Probe in a fresh working directory."""
    probes = []

    def make(env):
        cwd = tmp_path / f"cwd{len(probes)}"
        cwd.mkdir()
        probes.append(Probe(cwd, env))
        return probes[-1]

    yield make
    for probe in probes:
        probe.close()


@pytest.fixture
def uploader(oss_store, make_probe):
    """A probe whose database is initialised and whose settings point at the loopback store."""
    probe = make_probe(probe_environment(oss_store))
    probe.ok("init_db", "records.db")
    return probe
