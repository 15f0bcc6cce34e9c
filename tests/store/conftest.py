"""Fixtures of the store tests (helpers in support/object_store.py)."""
import pytest
import trustme

from support.object_store import BUCKET, ObjectStore, Probe, probe_environment, serve


@pytest.fixture(scope="session")
def certificate_authority():
    return trustme.CA()


@pytest.fixture
def oss_store(tmp_path_factory, certificate_authority):
    ca_file = tmp_path_factory.mktemp("ca") / "ca.pem"
    certificate_authority.cert_pem.write_to_path(str(ca_file))
    store = ObjectStore(port=0, ca_file=ca_file)
    server = serve(store, certificate_authority.issue_cert(f"{BUCKET}.oss.localhost"))
    store.port = server.server_address[1]
    yield store
    if store.hold is not None:
        store.hold.set()
    server.shutdown()
    server.server_close()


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
