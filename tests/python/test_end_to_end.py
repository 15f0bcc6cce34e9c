"""A host program's whole way through the installed module, against the fake BlueZ and the
simulated headband: scan with a service filter, connect with model detection, set-up, reads of
the headband's state, the EEG and sleep-data streams, a missing reply, disconnection.

One headband is scanned, connected and set up once for the module (`link`); the tests then look
at what that run produced and use the link in turn. The disconnection test comes last."""
import asyncio
import json
import subprocess
import sys
from types import SimpleNamespace

import pytest

import restiva_sdk as sdk
from support.paths import ROOT
from support.sdk_host import LogRecords, Recorder

D = sdk.NocturneDevice
VELA = "AA:BB:CC:E2:E0:07"
SONNET = "AA:BB:CC:E2:E0:0F"
OWNER = "owner-e2e"


def run(coro):
    return asyncio.run(coro)


@pytest.fixture(scope="module")
def link(bluez):
    vela = bluez.add_headband(VELA, model="vela", name="Restiva-E2E07", sn="TMX48E0001", fw_version="3.1.4", bt_fw_version="2.7.1")
    bluez.add_headband(SONNET, model="sonnet")  # advertises another service: filtered out
    device_id = vela.removeprefix("/org/bluez/")
    discovered, states = Recorder(), Recorder()

    async def host_run():
        sdk.set_device_discovered_callback(discovered)
        sdk.set_connection_state_callback(states)
        await sdk.start_scan_with_uuids([sdk.VELA_SERVICE_UUID])
        assert sdk.is_scanning()
        await discovered.until(lambda calls: any(r.id == device_id for r, in calls))
        await sdk.stop_scan()
        await sdk.connect_ble(device_id)
        await sdk.setup_device(device_id, OWNER)

    run(host_run())
    # The module-wide callback reset runs per test: keep what the run recorded.
    return SimpleNamespace(device_id=device_id, peer=bluez.headband(vela), discovered=discovered.calls,
                           states=states.calls, fake=bluez)


def test_scan_reports_the_devices_of_the_filtered_service(link):
    assert {r.id for r, in link.discovered} == {link.device_id}
    result = link.discovered[0][0]
    assert type(result) is sdk.ScanResult
    assert result.name == "Restiva-E2E07" and isinstance(result.rssi, int)
    assert sdk.VELA_SERVICE_UUID in result.service_uuids
    assert not sdk.is_scanning()


def test_connect_reports_its_states_and_detects_the_model(link):
    assert link.states[:2] == [(link.device_id, sdk.ConnectionState.Connecting),
                               (link.device_id, sdk.ConnectionState.Connected)]
    assert link.states[1][1] is sdk.ConnectionState.Connected
    assert D.get_device_type(link.device_id) is sdk.MsgType.Vela
    assert D.get_device_name(link.device_id) == "Restiva-E2E07"


def test_setup_device_sets_the_owner_and_fills_the_caches(link):
    assert link.peer.state["owner"] == OWNER
    assert [r["module"] for r in link.peer.requests("board_cfg.owner")] == ["MCU", "BT"]
    assert (D.get_device_sn(link.device_id), D.get_mcu_fw_version(link.device_id),
            D.get_bt_fw_version(link.device_id)) == ("TMX48E0001", "3.1.4", "2.7.1")
    assert D.get_contact_state(link.device_id) is sdk.ContactState.Contact


def test_reads_answer_with_the_headbands_state(link):
    device_id = link.device_id

    async def main():
        assert await D.read_owner_id(device_id) == OWNER
        assert await D.read_contact_state(device_id) is sdk.ContactState.Contact
        await D.set_led_always_on(device_id, True)
        assert await D.read_led_always_on(device_id) is True
        await D.set_led_always_on(device_id, False)
        assert await D.read_led_always_on(device_id) is False
        await D.set_music_duration(device_id, 900)
        assert await D.read_music_duration(device_id) == 900
        await D.set_ces_solution(device_id, 1200, solution_id=3, period=60, default_level=4)
        assert json.loads(await D.read_ces_solution_json(device_id))["cesTime"] == 1200
    run(main())


def test_eeg_subscription_delivers_eeg_data(link):
    packets = Recorder()
    sdk.set_eeg_data_callback(packets)
    link.peer.set_faults(eeg_interval=0.01)

    async def main():
        await sdk.subscribe_eeg(link.device_id, 1)
        await packets.until(lambda calls: len(calls) >= 5)
        await D.unsubscribe_eeg(link.device_id)
    run(main())
    assert link.peer.requests("afe_cfg")[0]["message"]["afe_cfg"]["notch_filter"] == 1
    calls = packets.calls
    assert {device_id for device_id, _ in calls} == {link.device_id}
    assert all(type(p) is sdk.EEGData and len(p.eeg_voltages) == 50 for _, p in calls)
    seqs = [p.seq_num for _, p in calls]
    assert seqs[:5] == [1, 2, 3, 4, 5]


def test_sleep_data_subscription_delivers_samples(link):
    samples = Recorder()
    sdk.set_sleep_data_callback(samples)
    link.peer.set_faults(sleep_data_interval=0.01)

    async def main():
        await D.set_subscribe_sleep_data(link.device_id, True)
        await samples.until(lambda calls: len(calls) >= 3)
        await D.set_subscribe_sleep_data(link.device_id, False)
    run(main())
    device_id, sample = samples.calls[0]
    assert device_id == link.device_id and type(sample).__name__ == "PySleepData"
    assert (sample.seq_num, sample.sleep_state, sample.fall_asleep_value) == (1, 1, 50)


def test_a_missing_reply_gives_the_default_after_the_timeout(link):
    link.peer.set_faults(no_reply=["board_cfg"])
    try:
        with LogRecords("restiva_sdk") as log:
            async def main():
                assert await D.read_owner_id(link.device_id) == ""
            run(main())
            assert log.messages("send_mcu_and_wait msg_id=")[-1].endswith(", timeout or error")
    finally:
        link.peer.set_faults(no_reply=[])


def test_zz_disconnect_reports_its_states(link):
    states = Recorder()
    sdk.set_connection_state_callback(states)

    async def main():
        await sdk.disconnect_ble(link.device_id)
        await states.until(lambda calls: (link.device_id, sdk.ConnectionState.Disconnected) in calls)
    run(main())
    assert states.calls[0] == (link.device_id, sdk.ConnectionState.Disconnecting)
    assert states.calls[-1][1] is sdk.ConnectionState.Disconnected
    assert not link.fake.device_connected("/org/bluez/" + link.device_id)


def test_the_demo_program_runs_to_the_end():
    """examples/demo.py: its own fake BlueZ and headband, the whole way, a clean exit (its fake
    outlasts the module: no warning that BlueZ went away)."""
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "demo.py")], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == f"restiva_sdk {sdk.__version__}" and lines[-1] == "Done."
    assert sum(line.startswith("EEG packet ") for line in lines) == 5
    assert "central.events stopped." not in done.stderr
