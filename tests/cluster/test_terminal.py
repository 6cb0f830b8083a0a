"""Devices across instances: the list of connected devices is the same on every instance, a terminal command
reaches a device wherever it is connected (directly or through the balancer), two callers never get each
other's output, and the devices of a killed instance leave the list and come back when they reconnect."""
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from .conftest import IDS, SWEEP, TTL, wait_until

TERMINAL = "/api/xlog/terminal/"
TARGETS = [*IDS, "lb"]
END = "\n***above is result of:"


def answer(cmd: str) -> list[str]:
    return [f"out of {cmd}\n"]


def expected(cmd: str) -> str:
    return f"out of {cmd}\n{END}{cmd}"


def site_list(api) -> dict:
    r = api.get(api.base + "/api/xlog/manage/siteList", params={"pageNum": 1, "pageSize": 1000}, timeout=10)
    assert r.status_code == 200, r.text
    return r.json()["data"]


def listed(api) -> set:
    return {(d["sn"], d["uuid"]) for d in site_list(api)["data"]}


def call(api, dev_uuid: str, cmd: str):
    """(HTTP status, data or error message) of one terminal command."""
    r = api.post(api.base + TERMINAL + dev_uuid, json=cmd, timeout=30)
    body = r.json()
    return r.status_code, (body.get("data") if r.status_code == 200 else body.get("message"))


@pytest.fixture
def apis(whole):
    return {t: whole.api(t) for t in TARGETS}


@pytest.fixture
def devices(whole):
    """Connects devices (closed after the test): devices(target, n, **kw) -> [FakeDevice]."""
    made = []

    def connect(target, n=1, **kw):
        new = [whole.device(target, sn=f"SN-{target}-{len(made) + i}", answer=answer, **kw) for i in range(n)]
        made.extend(new)
        return new

    yield connect
    for d in made:
        d.close()


def test_a_device_is_reached_from_every_instance_and_the_balancer(apis, devices):
    for where in ("a2", "lb"):
        dev = devices(where)[0]
        for t in TARGETS:
            wait_until(lambda: (dev.sn, dev.uuid) in listed(apis[t]), 5, f"{dev.sn} listed on {t}")
        for t in TARGETS:
            assert call(apis[t], dev.uuid, f"ls {t}") == (200, expected(f"ls {t}"))
        # Each command reached the device once, in order.
        assert dev.commands == [dev.uuid[-8:] + f"ls {t}" for t in TARGETS]


def test_an_unknown_device_is_missing_at_once_everywhere(apis):
    for t in TARGETS:
        started = time.monotonic()
        status, message = call(apis[t], "nobody-" + t, "ls")
        assert (status, message) == (500, f"send xlog cmd filed : Connect missing, UUID: nobody-{t}")
        assert time.monotonic() - started < 1, t


def test_callers_on_two_instances_never_get_each_others_output(apis, devices):
    # The device sits on a1 and takes a while per command, so that calls from a1 and relayed ones from a2 and
    # a3 overlap.
    dev = devices("a1", delay=0.4)[0]
    for t in ("a1", "a2"):
        wait_until(lambda: (dev.sn, dev.uuid) in listed(apis[t]), 5, f"{dev.sn} listed on {t}")
    busy = f"send xlog cmd filed : Data sending, UUID: {dev.uuid}"
    answered = 0
    with ThreadPoolExecutor(max_workers=4) as pool:
        for round_ in range(4):
            callers = ["a1", "a2", "a2", "a3"] if round_ % 2 else ["a2", "a1", "a3", "a1"]
            cmds = [f"echo {round_}-{n}-{t}" for n, t in enumerate(callers)]
            results = list(pool.map(lambda tc: call(apis[tc[0]], dev.uuid, tc[1]), zip(callers, cmds)))
            for cmd, result in zip(cmds, results):
                assert result in ((200, expected(cmd)), (500, busy)), (cmd, result)
            ok = [cmd for cmd, r in zip(cmds, results) if r[0] == 200]
            assert ok, results
            answered += len(ok)
    # The device ran exactly the commands that were answered, and nothing refused reached it.
    assert len(dev.commands) == answered


def test_every_instance_counts_the_same_devices(apis, devices):
    # The devices of earlier tests are closed: the list empties everywhere.
    for t in TARGETS:
        wait_until(lambda: site_list(apis[t])["total"] == 0, 5, f"an empty list on {t}")
    made = [d for t in TARGETS for d in devices(t, 2)]
    want = {(d.sn, d.uuid) for d in made}
    for t in TARGETS:
        wait_until(lambda: listed(apis[t]) == want and site_list(apis[t])["total"] == len(made), 5,
                   f"all devices counted on {t}")
    # Paging is over the one shared list: the pages of any instance make up the whole list once.
    pages = []
    for n in range(1, 4):
        r = apis["a3"].get(apis["a3"].base + "/api/xlog/manage/siteList", params={"pageNum": n, "pageSize": 3})
        page = r.json()["data"]
        assert (page["pageNum"], page["pageSize"], page["total"]) == (n, 3, len(made))
        pages += [(d["sn"], d["uuid"]) for d in page["data"]]
    assert sorted(pages) == sorted(want)
    # A closed device leaves the list of every instance.
    gone = made[0]
    gone.close()
    for t in TARGETS:
        wait_until(lambda: (gone.sn, gone.uuid) not in listed(apis[t]), 5, f"{gone.sn} gone on {t}")
        assert site_list(apis[t])["total"] == len(made) - 1


def test_a_killed_instances_devices_leave_and_come_back_through_the_balancer(whole, apis, devices):
    # Devices through the balancer: the instance holding the most of them is the one killed.
    made = devices("lb", 6)
    for t in TARGETS:
        wait_until(lambda: {(d.sn, d.uuid) for d in made} <= listed(apis[t]), 5, f"devices listed on {t}")
    held = {i: whole[i].metric("vorra_devices_connected") for i in IDS}
    victim = max(held, key=held.get)
    assert held[victim] >= 1, held
    live = [i for i in IDS if i != victim]

    # The balancer closes the connections of the devices that sat on the victim: their command loops end.
    whole.kill(victim)
    killed = time.monotonic()
    closed = lambda: [d for d in made if not d._threads[0].is_alive()]  # noqa: E731
    wait_until(lambda: len(closed()) >= held[victim], 5, "the victim's devices to be cut off")
    orphans = closed()
    assert len(orphans) == held[victim], (len(orphans), held)
    stay = [d for d in made if d not in orphans]
    # One orphan reconnects at once, before the sweep; the others stay away until their entries lapse.
    back_early = orphans[0]
    again_early = whole.device("lb", dev_uuid=back_early.uuid, sn=back_early.sn, answer=answer)
    try:
        # Still listed or not, a device whose holder is dead is missing at once: no caller waits for it.
        for d in orphans[1:]:
            started = time.monotonic()
            missing = f"send xlog cmd filed : Connect missing, UUID: {d.uuid}"
            assert call(apis[live[0]], d.uuid, "ls") == (500, missing)
            assert time.monotonic() - started < 1
        away = {(d.sn, d.uuid) for d in orphans[1:]}
        for t in live:
            wait_until(lambda: not (away & listed(apis[t])), TTL + SWEEP + 4, f"the orphans to leave {t}")
        assert time.monotonic() - killed < TTL + SWEEP + 4
        for t in live:
            now = listed(apis[t])
            assert {(d.sn, d.uuid) for d in stay} | {(back_early.sn, back_early.uuid)} <= now, t
        # Devices on live instances and the one that came back early answer from everywhere still up.
        for dev in [*stay, again_early]:
            for t in [*live, "lb"]:
                cmd = f"who {t}"
                assert call(apis[t], dev.uuid, cmd) == (200, expected(cmd)), (dev.sn, t)

        # The others reconnect through the balancer, which sends them to the live instances.
        again = [whole.device("lb", dev_uuid=d.uuid, sn=d.sn, answer=answer) for d in orphans[1:]]
        try:
            for dev in again:
                for t in [*live, "lb"]:
                    wait_until(lambda: (dev.sn, dev.uuid) in listed(apis[t]), 5, f"{dev.sn} back on {t}")
                    assert call(apis[t], dev.uuid, "uptime") == (200, expected("uptime")), (dev.sn, t)
            assert sum(whole[i].metric("vorra_devices_connected") for i in live) == len(made)
        finally:
            for d in again:
                d.close()
    finally:
        again_early.close()
