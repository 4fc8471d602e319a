#!/usr/bin/env python3
"""Tarnvik started at login, with VPN names longer than a row, used by keyboard: the first "Show
Tarnvik" opens a main window that holds all its rows; a VPN is made in the editor and saved with
Return; its row is connected with Space and its split-routing switch turned off with Space and on
again with Return, each reached with Tab, while every row keeps its controls inside the window."""

import sys

import steps
import world
from desktop import checked, focused, name, wait_for

OFFICE = "7D9F2E5B-AAAA-2222-3333-444455556677"
HARBOUR = "7D9F2E5B-CCCC-2222-3333-444455556677"
HARBOUR_NAME = "Warehouse and logistics centre of the southern harbour, gate seven"
REGION = "Regional office of the northern district, building C, second floor"
SUBNET = "10.50.0.0/16"


def setup(w):
    for service in (OFFICE, HARBOUR):
        w.ctl("vpn", "simulate", service, "--delay", "0.2")
    w.start_services()
    w.ctl("vpn", "connect", OFFICE)
    w.ctl("profiles", "agent", "approve")


def inside(d, node, window, what):
    left, top, right, bottom = d.extents(node)
    w_left, w_top, w_right, w_bottom = d.extents(window)
    assert w_left <= left and right <= w_right and w_top <= top and bottom <= w_bottom, \
        f"{what} at {(left, top, right, bottom)} is not inside the window at {(w_left, w_top, w_right, w_bottom)}"


def overlap(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def window_holds_its_rows(d):
    """Every row and the buttons below the list lie inside the main window, none over a row."""
    window = steps.main_window(d)
    rows = [n for n in d.find_all("push button", within=window) if ", " in name(n)]
    assert len(rows) >= 2, [name(n) for n in rows]
    for row in rows:
        inside(d, row, window, name(row))
    settings = d.find("push button", "Settings…", within=window)
    inside(d, settings, window, "Settings…")
    for row in rows:
        assert not overlap(d.extents(settings), d.extents(row)), f"Settings… lies over {name(row)!r}"
    return True


def holds(d, check):
    """Runs a check of what the window shows, again when a render replaced a node while it was read;
    a failed assertion fails at once."""
    def attempt():
        try:
            check()
            return True
        except AssertionError:
            raise
        except Exception:
            return None

    wait_for(attempt, 30, "the rows to settle")


def user(d):
    d.start_tray()
    d.launch("--login-item")

    # At login the window stays closed; the status panel's "Show Tarnvik" opens it the first time.
    panel = steps.open_panel(d)
    d.find("push button", contains=HARBOUR_NAME, within=panel, timeout=60)
    d.press(d.find("push button", "Show Tarnvik", within=panel))
    steps.row(d, HARBOUR_NAME, "disconnected")
    steps.row(d, "Office", "connected")
    d.picture("first-show")
    holds(d, lambda: window_holds_its_rows(d))

    steps.install_helper(d)
    settings = steps.add_vpn(d)
    steps.type_by_keyboard(d, settings, {
        "VPN name": REGION, "VPN server": "vpn.region.example", "Username": "alice",
        "Shared secret": "region-secret", "VPN subnet": SUBNET,
    })
    box = d.find("check box", "Split routing by default", within=settings)
    if not checked(box):
        d.toggle(box)
        wait_for(lambda: checked(box), 10, "split routing by default")
    # Return in a field presses the editor's Save.
    d.focus(steps.field(d, "VPN subnet", settings))
    d.key("Return")
    d.find("label", "✔ VPN created in macOS", within=settings, timeout=180)
    d.picture("saved-by-return")
    d.press(d.find("push button", "Back", within=settings, usable=True))
    service = steps.service_named(REGION)
    steps.platformctl("vpn", "simulate", service, "--delay", "0.2")

    window = steps.main_window(d)
    d.focus_window("Tarnvik")
    row = steps.tab_to(d, window, lambda: next(iter(d.find_all("push button", f"{REGION}, disconnected",
                                                                within=steps.main_window(d))), None),
                       f"the row of {REGION}")
    inside(d, row, window, "the long-named row")
    d.key("space")
    steps.row(d, REGION, "connected")
    # The row was rebuilt connected; the keyboard is still on it.
    wait_for(lambda: focused(steps.row(d, REGION, "connected")), 30, "the focus back on the connected row")
    assert "10.50.0.0" in steps.wait_split(service)
    wait_for(lambda: checked(steps.split_switch(d, REGION)[1]), 30, "the row's switch on")
    d.picture("connected-by-keyboard")

    def switch():
        found = d.find_all("check box", "Temporary split routing", within=steps.split_switch(d, REGION)[0])
        return found[0] if found else None

    for key, on in (("space", False), ("Return", True)):
        window = steps.main_window(d)
        toggle = steps.tab_to(d, window, switch, "the split-routing switch")
        inside(d, toggle, window, "the split-routing switch")
        d.key(key)
        steps.wait_split(service, on=on)
        wait_for(lambda: checked(steps.split_switch(d, REGION)[1]) == on, 30,
                 f"the row's switch {'on' if on else 'off'}")
        wait_for(lambda: focused(switch()), 30, "the focus back on the switch")
        d.picture(f"split-{'on' if on else 'off'}-by-{key.lower()}")
    holds(d, lambda: inside(d, switch(), steps.main_window(d), "the split-routing switch"))
    holds(d, lambda: window_holds_its_rows(d))

    steps.hand_over("service", service)
    steps.quit_and_wait(d)


def check(w):
    service = w.handed("service")
    held = w.helper_settings()
    assert "10.50.0.0" in held, held
    w.assert_helper_stopped()
    assert "AdditionalRoutes" not in w.store(f"State:/Network/Service/{service}/IPv4")


if __name__ == "__main__":
    sys.exit(world.main(sys.modules[__name__], "tv-e2e-keys", 1794,
                        vpns=[(OFFICE, "Office", "198.51.100.7"), (HARBOUR, HARBOUR_NAME, "198.51.100.8")]))
