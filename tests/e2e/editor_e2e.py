#!/usr/bin/env python3
"""A new VPN made in the settings window's editor on a system with the helper installed: the form
filled with a subnet and internal domains, saved, the system's profile agent approves, the
installation completes, the helper holds the new VPN's split settings, and connecting the VPN splits
its routing and DNS."""

import glob
import os
import sys

import steps
import world

OFFICE = "7D9F2E5B-AAAA-2222-3333-444455556677"
PASSWORD = "pw-alice-1"
SECRET = "s3cret-branch"


def setup(w):
    w.start_services()
    w.ctl("profiles", "agent", "approve")


def user(d):
    d.launch()
    steps.install_helper(d)
    settings = steps.create_vpn(d, {
        "VPN name": "Branch", "VPN server": "vpn.branch.example", "Username": "alice", "Group name": "staff",
        "Password": PASSWORD, "Shared secret": SECRET, "VPN subnet": "10.40.0.0/16", "DNS servers": "10.40.0.53",
    }, domains=["branch.example", "corp.branch.example"])
    d.press(d.find("push button", "Back", within=settings, usable=True))
    service = steps.service_named("Branch")
    steps.platformctl("vpn", "simulate", service, "--delay", "0.2")
    steps.connect(d, "Branch")
    ipv4 = steps.wait_split(service)
    assert "10.40.0.0" in ipv4, ipv4
    dns = steps.store(f"State:/Network/Service/{service}/DNS")
    assert "branch.example" in dns and "SupplementalMatchDomains" in dns, dns
    d.picture("new-vpn-split")
    steps.hand_over("service", service)
    steps.quit_and_wait(d)


def check(w):
    service = w.handed("service")
    held = w.helper_settings()
    assert "10.40.0.0" in held and "corp.branch.example" in held, held
    # The routing is the system's own again once the helper has stopped.
    assert "AdditionalRoutes" not in w.store(f"State:/Network/Service/{service}/IPv4")
    # The secrets went to the user's Keychain, not into the profile store or the configuration file.
    keychain = w.ctl("keychain", "list", w.user)
    assert keychain.strip(), "no Keychain items for the new VPN"
    for path in glob.glob(os.path.join(w.root, "var/db/platform/**"), recursive=True) + \
            [os.path.join(w.root, "Library/Preferences/com.apple.networkextension.plist")]:
        if os.path.isfile(path) and "keychain" not in path:
            with open(path, "rb") as f:
                content = f.read()
            assert PASSWORD.encode() not in content and SECRET.encode() not in content, path


if __name__ == "__main__":
    sys.exit(world.main(sys.modules[__name__], "tv-e2e-editor", 1792, vpns=[(OFFICE, "Office", "198.51.100.7")]))
