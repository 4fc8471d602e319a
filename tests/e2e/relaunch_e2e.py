#!/usr/bin/env python3
"""Quit and start again: a VPN made in the editor and connected with split routing; quitting stops
the helper and puts the routing back, but its job stays loaded. The next start of Tarnvik as the
user asks the helper for its status, launchd starts it on that connect, and the connected VPN is
split again without any other step. Then the VPN is edited and saved, and the system, the main
window and the settings list it once."""

import os
import plistlib
import subprocess
import sys

import steps
import world
from desktop import checked, name, wait_for
from steps import say

BRANCH = {"VPN name": "Branch", "VPN server": "vpn.branch.example", "Username": "alice", "Password": "branch-pw",
          "Shared secret": "branch-secret", "VPN subnet": "10.40.0.0/16", "DNS servers": "10.40.0.53"}


def helper_running():
    done = subprocess.run([os.path.join(os.environ["TARNVIK_PLATFORM_ROOT"], "bin", "launchctl"), "print",
                           f"system/{world.HELPER}"], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, f"the helper's job is not loaded: {done.stderr}"
    return "state = running" in done.stdout


def saved_in_keychain(d, settings, timeout=180):
    """Waits for the saved edit, consenting to each read of the VPN's credentials from the Keychain
    that the save asks for."""
    def look():
        if d.find_all("label", "✔ VPN updated in macOS", within=settings):
            return True
        for prompt in d.find_all("label", contains="Read this VPN's"):
            d.picture("keychain-consent")
            d.press(d.find("push button", "OK", within=prompt.parent))
        return None

    wait_for(look, timeout, "the edited VPN saved")


def setup(w):
    w.start_services()
    w.ctl("profiles", "agent", "approve")


def user(d):
    say("== Install the helper, make Branch with a subnet, connect it: split")
    d.launch()
    steps.install_helper(d)
    settings = steps.create_vpn(d, BRANCH, domains=["branch.example"])
    d.press(d.find("push button", "Back", within=settings, usable=True))
    service = steps.service_named("Branch")
    steps.platformctl("vpn", "simulate", service, "--delay", "0.2")
    steps.connect(d, "Branch")
    steps.wait_split(service)

    say("== Quit: the helper stops, its job stays loaded, the routing is the system's again")
    steps.quit_and_wait(d)
    steps.wait_split(service, on=False)
    assert not helper_running(), "the helper still runs after the quit"

    say("== Start Tarnvik again: the status call starts the helper, which splits Branch again")
    d.launch()
    steps.row(d, "Branch", "connected")
    steps.wait_split(service)
    wait_for(lambda: checked(steps.split_switch(d, "Branch")[1]), 60, "the row's switch on")
    wait_for(helper_running, 30, "the helper running")
    window = steps.main_window(d)
    for shown in ("Helper is not running", "The control service is unavailable. Update the helper and try again."):
        assert not d.has_text(shown, within=window), f"the main window says {shown!r}"
    d.picture("split-after-restart")

    say("== Edit Branch's server and save: it is listed once")
    settings = steps.open_settings(d)
    steps.edit_vpn(d, settings, "Branch")
    d.type_into(steps.field(d, "VPN server", settings), "vpn2.branch.example")
    steps.save_editor(d, settings)
    saved_in_keychain(d, settings)
    d.press(d.find("push button", "Back", within=settings, usable=True))
    d.find("label", "Settings", within=settings)
    # The list shows each VPN's server: once the edited one shows, the list has read the system again.
    d.find("label", contains="vpn2.branch.example", within=settings, timeout=60)
    entries = [n for n in d.find_all("push button", within=settings)
               if any(name(label) == "Branch" for label in d.find_all("label", within=n))]
    assert len(entries) == 1, f"{len(entries)} entries of Branch in the settings list: {d.texts(within=settings)}"
    assert not d.find_all("label", contains="· vpn.branch.example", within=settings), "the replaced VPN is listed"
    rows = d.find_all("push button", contains="Branch, ", within=steps.main_window(d))
    assert len(rows) == 1, f"{len(rows)} rows of Branch in the main window"
    d.picture("edited-listed-once")
    steps.hand_over("service", service)
    steps.quit_and_wait(d)


def check(w):
    service = w.handed("service")
    with open(os.path.join(w.root, "Library/Preferences/com.apple.networkextension.plist"), "rb") as f:
        archive = plistlib.load(f)
    objects = archive["$objects"]

    def class_name(o):
        return isinstance(o, dict) and "$class" in o and objects[o["$class"].data].get("$classname")

    configurations = [o for o in objects if class_name(o) == "NEConfiguration"]
    names = [objects[o["Name"].data] for o in configurations]
    assert names == ["Branch"], f"the configuration file holds {names}"
    servers = [o for o in objects if isinstance(o, str) and "branch.example" in o and o.startswith("vpn")]
    assert servers == ["vpn2.branch.example"], f"the configuration file holds the servers {servers}"
    assert service, "no service handed over"


if __name__ == "__main__":
    sys.exit(world.main(sys.modules[__name__], "tv-e2e-relaunch", 1796))
