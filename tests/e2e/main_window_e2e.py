#!/usr/bin/env python3
"""Tarnvik's main window on a fresh system with two VPNs, the first one up: install the helper from
the banner, connect the second VPN (which stops the first), and quit, which stops the helper and
leaves the routing as the system made it."""

import sys

import steps
import world

OFFICE = "7D9F2E5B-AAAA-2222-3333-444455556677"
LAB = "7D9F2E5B-BBBB-2222-3333-444455556677"
LABEL = "net.morvell.util.tarnvik.splitd"


def setup(w):
    for service in (OFFICE, LAB):
        w.ctl("vpn", "simulate", service, "--delay", "0.2")
    w.start_services()
    w.ctl("vpn", "connect", OFFICE)


def user(d):
    d.launch()
    d.find("push button", "Install helper", usable=True, timeout=60)
    d.picture("main-window")
    steps.install_helper(d)
    steps.row(d, "Office", "connected")
    steps.connect(d, "Lab")
    steps.row(d, "Office", "disconnected")
    d.picture("second-vpn-connected")
    steps.quit(d)
    status = d.wait_exit(120)
    assert status == 0, f"Tarnvik exited with {status}"


def check(w):
    launchd = w.run(f"{w.root}/bin/launchctl", "print", f"system/{LABEL}", check=False)
    assert "state = running" not in launchd, launchd
    ipv4 = w.store(f"State:/Network/Service/{LAB}/IPv4")
    assert ipv4 and "AdditionalRoutes" not in ipv4, ipv4


if __name__ == "__main__":
    sys.exit(world.main(sys.modules[__name__], "tv-e2e-main", 1791,
                        vpns=[(OFFICE, "Office", "198.51.100.7"), (LAB, "Lab", "198.51.100.9")]))
