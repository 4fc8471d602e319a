#!/usr/bin/env python3
"""Tarnvik's main window on a fresh system with two VPNs, the first one up: install the helper from
the banner, give the second one split routing in the settings, connect it from its row (which stops
the first), see "Split routing" on its row, switch it off for this connection, and quit, which stops
the helper and leaves the routing as the system made it."""

import sys

import steps
import world
from desktop import checked, wait_for

OFFICE = "7D9F2E5B-AAAA-2222-3333-444455556677"
LAB = "7D9F2E5B-BBBB-2222-3333-444455556677"


def setup(w):
    for service in (OFFICE, LAB):
        w.ctl("vpn", "simulate", service, "--delay", "0.2")
    w.start_services()
    w.ctl("vpn", "connect", OFFICE)
    w.ctl("profiles", "agent", "approve")


def user(d):
    d.launch()
    d.find("push button", "Install helper", usable=True, timeout=60)
    d.picture("main-window")
    steps.install_helper(d)
    steps.row(d, "Office", "connected")
    d.picture("helper-installed")

    # The second VPN as a profile-managed one with a protected subnet.
    settings = steps.create_vpn(d, {"VPN name": "Lab split", "VPN server": "198.51.100.9", "Username": "alice",
                                    "Shared secret": "lab-secret", "VPN subnet": "10.30.0.0/16"})
    d.press(d.find("push button", "Back", within=settings, usable=True))
    service = steps.service_named("Lab split")
    steps.platformctl("vpn", "simulate", service, "--delay", "0.2")

    steps.connect(d, "Lab split")
    steps.row(d, "Office", "disconnected")
    ipv4 = steps.wait_split(service)
    assert "10.30.0.0" in ipv4, ipv4
    wait_for(lambda: checked(steps.split_switch(d, "Lab split")[1]), 30, "the row's switch on")
    d.wait_text("Active", within=steps.split_switch(d, "Lab split")[0])
    d.picture("split-routing")

    steps.set_split(d, "Lab split", False)
    steps.wait_split(service, on=False)
    d.picture("split-routing-off")

    steps.hand_over("service", service)
    steps.quit_and_wait(d)


def check(w):
    service = w.handed("service")
    w.assert_helper_stopped()
    ipv4 = w.store(f"State:/Network/Service/{service}/IPv4")
    assert ipv4 and "AdditionalRoutes" not in ipv4, ipv4
    assert not w.store(f"State:/Network/Service/{OFFICE}/IPv4"), "Office is still up"


if __name__ == "__main__":
    sys.exit(world.main(sys.modules[__name__], "tv-e2e-main", 1791,
                        vpns=[(OFFICE, "Office", "198.51.100.7"), (LAB, "Lab", "198.51.100.9")]))
