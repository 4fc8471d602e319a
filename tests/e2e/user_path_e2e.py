#!/usr/bin/env python3
"""The whole system as a user meets it, on a fresh simulated system with two VPNs: install the helper
from the main window, create a VPN with a subnet and internal domains in the settings (the system's
profile agent approves it), connect it from the status panel in the tray, see the split in the
dynamic store, switch split routing off and on for the connection, export the VPN and import the file
as a second VPN, and quit, which stops the helper and puts the routing back. Each step is checked by
what it leaves: store keys, the helper's settings file, launchd's job, the profile store and the
exported file. The demo runs this scenario and shows its pictures."""

import json
import os
import plistlib
import subprocess
import sys

import steps
import world
from desktop import checked, wait_for
from steps import say

OFFICE = "7D9F2E5B-AAAA-2222-3333-444455556677"
LAB = "7D9F2E5B-BBBB-2222-3333-444455556677"
SETTINGS_FILE = "Library/Application Support/net.morvell.util.tarnvik/config.plist"

BRANCH = {"VPN name": "Branch", "VPN server": "vpn.branch.example", "Username": "alice", "Password": "branch-pw",
          "Shared secret": "branch-secret", "VPN subnet": "10.20.0.0/16", "DNS servers": "10.20.0.53"}
DOMAINS = ("corp.example", "intranet.example")


def root():
    return os.environ["TARNVIK_PLATFORM_ROOT"]


def launchd_job():
    done = subprocess.run([os.path.join(root(), "bin", "launchctl"), "print", f"system/{world.HELPER}"],
                          capture_output=True, text=True, timeout=30)
    return done.stdout


def settings_file(platform_root):
    with open(os.path.join(platform_root, SETTINGS_FILE), "rb") as f:
        return plistlib.load(f)


def vpn_setting(subnet, platform_root=None):
    """The helper's setting of the VPN that protects `subnet` ("10.20.0.0/16"), or None."""
    address, bits = subnet.split("/")
    mask = ".".join(str((0xFFFFFFFF << (32 - int(bits)) >> (24 - 8 * i)) & 0xFF) for i in range(4))
    for entry in settings_file(platform_root or root()).get("connections", []):
        if {"address": address, "mask": mask} in entry["configuration"].get("protectedSubnets", []):
            return entry
    return None


def profiles():
    """The user's installed configuration profiles, as the profiles tool lists them."""
    done = subprocess.run([os.path.join(root(), "usr", "bin", "profiles"), "list", "-output", "stdout-xml"],
                          capture_output=True, timeout=30)
    assert done.returncode == 0, done.stderr
    listing = plistlib.loads(done.stdout)
    return [p for owner in listing.values() for p in owner]


def profile_named(vpn):
    found = [p for p in profiles() if p.get("ProfileDisplayName") == vpn
             or any(item.get("UserDefinedName") == vpn
                    for entry in p.get("ProfileItems", []) for item in [entry.get("PayloadContent", {})])]
    return found[0] if found else None


def keys(service):
    """The VPN's IPv4 and DNS keys of the dynamic store, parsed; {} where a key is absent."""
    out = {}
    for kind in ("IPv4", "DNS"):
        text = steps.store(f"State:/Network/Service/{service}/{kind}")
        out[kind] = plistlib.loads(text.encode()) if text else {}
    return out


def show(service, heading):
    """Prints the two keys in a line each, for the person reading."""
    k = keys(service)
    ipv4, dns = k["IPv4"], k["DNS"]
    say(f"   {heading}")
    if not ipv4 and not dns:
        say(f"     State:/Network/Service/{service}/IPv4 and /DNS: not in the store")
        return k
    routes = ", ".join(f"{r['DestinationAddress']}/{r['SubnetMask']}" for r in ipv4.get("AdditionalRoutes", []))
    say(f"     State:/Network/Service/{service}/IPv4: OverridePrimary {ipv4.get('OverridePrimary')}, "
        f"AdditionalRoutes {routes or '(none)'}")
    say(f"     State:/Network/Service/{service}/DNS: ServerAddresses {', '.join(dns.get('ServerAddresses', []))}, "
        f"SupplementalMatchDomains {', '.join(dns.get('SupplementalMatchDomains', [])) or '(none)'}")
    return k


def setup(w):
    for service in (OFFICE, LAB):
        w.ctl("vpn", "simulate", service, "--delay", "0.2")
    # The user's consent to a new profile, as System Settings would ask for it.
    w.ctl("profiles", "agent", "approve")
    w.start_services()
    say(f"== A fresh simulated system in {w.root}: VPNs Office and Lab, services started")


def user(d):
    say(f"== Tarnvik starts as the ordinary user {os.environ['USER']}, with a tray for its status item")
    d.start_tray()
    d.launch()
    d.find("push button", "Install helper", usable=True, timeout=60)
    d.picture("main-window")

    say("== Install helper (the administrator prompt is answered by the system's agent)")
    steps.install_helper(d)
    wait_for(lambda: "state = running" in launchd_job(), 60, "launchd's job running")
    assert os.path.exists(os.path.join(root(), SETTINGS_FILE)), "no settings file after the installation"
    say(f"   launchd runs system/{world.HELPER}; the helper's settings file is {os.path.join(root(), SETTINGS_FILE)}")
    d.picture("helper-installed")

    say("== A new VPN in the settings: Branch, subnet 10.20.0.0/16, internal domains " + ", ".join(DOMAINS))
    settings = steps.create_vpn(d, BRANCH, domains=DOMAINS)
    service = steps.service_named("Branch")
    profile = wait_for(lambda: profile_named("Branch"), 30, "the profile of Branch")
    setting = wait_for(lambda: vpn_setting("10.20.0.0/16"), 30, "the helper's setting of Branch")
    assert setting["enabled"], setting
    assert setting["configuration"]["dns"]["matchDomains"] == list(DOMAINS), setting
    say(f"   the system installed profile {profile.get('ProfileIdentifier')} as service {service};")
    say("   the helper's settings file holds its subnet and internal domains, split routing by default")
    d.press(d.find("push button", "Back", within=settings, usable=True))
    d.find("label", "Settings", within=settings)
    # The simulated VPN behind the new service, which answers connections.
    steps.platformctl("vpn", "simulate", service, "--delay", "0.2")

    say("== Connect Branch from the status panel")
    assert not any(show(service, "before:").values()), "keys of a VPN that is not connected"
    steps.panel_connect(d, "Branch")
    steps.wait_split(service)
    k = show(service, "the helper split the connection (only the subnet and the internal domains use the VPN):")
    assert k["IPv4"].get("OverridePrimary") == 0, k
    assert [r["DestinationAddress"] for r in k["IPv4"].get("AdditionalRoutes", [])] == ["10.20.0.0"], k
    assert k["DNS"].get("SupplementalMatchDomains") == list(DOMAINS), k
    wait_for(lambda: checked(steps.panel_switch(d, "Branch")), 30, "the panel's switch on")
    d.picture("panel-connected")

    say("== Split routing off for this connection (the panel's switch)")
    steps.panel_set_split(d, "Branch", False)
    steps.wait_split(service, on=False)
    k = show(service, "all traffic goes through the VPN, as the system set it up:")
    assert k["IPv4"].get("OverridePrimary") == 1 and "AdditionalRoutes" not in k["IPv4"], k
    assert vpn_setting("10.20.0.0/16") == setting, "a change for the connection must leave the saved setting"
    d.wait_text("temporary", within=steps.open_panel(d))
    d.picture("panel-split-off")

    say("== Split routing on again")
    steps.panel_set_split(d, "Branch", True)
    steps.wait_split(service)
    show(service, "split again:")
    d.picture("panel-split-on")
    steps.close_panel(d)

    say("== Export Branch from its editor in the settings")
    steps.edit_vpn(d, settings, "Branch")
    exported = steps.export_vpn(d, settings)
    with open(exported) as f:
        definition = json.load(f)["definition"]
    draft = definition["draft"]
    assert draft["name"] == "Branch" and draft["subnet"] == "10.20.0.0/16", draft
    assert draft["domains"].replace(",", " ").split() == list(DOMAINS), draft
    assert definition["includesRouting"] and not draft["password"] and not draft["sharedSecret"], draft
    say(f"   wrote {exported}: a template (no credentials) with the subnet and the internal domains")
    d.press(d.find("push button", "Back", within=settings, usable=True))
    d.find("label", "Settings", within=settings)

    say("== Import that file as a second VPN, Branch 2 on 10.21.0.0/16, with its credentials")
    steps.import_vpn(d, settings, exported)
    assert steps.text_of(steps.field(d, "VPN server", settings)) == "vpn.branch.example"
    d.picture("import-editor")
    steps.fill_editor(d, settings, {"VPN name": "Branch 2", "VPN subnet": "10.21.0.0/16", "DNS servers": "10.21.0.53",
                                    "Username": "alice",
                                    "Password": "branch-pw", "Shared secret": "branch-secret"})
    steps.save_editor(d, settings)
    d.find("label", "✔ VPN created in macOS", within=settings, timeout=180)
    second = steps.service_named("Branch 2")
    assert wait_for(lambda: profile_named("Branch 2"), 30, "the profile of Branch 2")
    imported = wait_for(lambda: vpn_setting("10.21.0.0/16"), 30, "the helper's setting of Branch 2")
    assert imported["configuration"]["dns"]["matchDomains"] == list(DOMAINS), imported
    say(f"   installed as service {second}, with the file's internal domains")
    d.picture("imported-vpn-created")
    d.press(d.find("push button", "Back", within=settings, usable=True))

    steps.hand_over("service", service)
    say("== Quit Tarnvik")
    steps.quit_and_wait(d)


def check(w):
    service = w.handed("service")
    w.assert_helper_stopped()
    ipv4 = plistlib.loads(w.store(f"State:/Network/Service/{service}/IPv4").encode())
    assert ipv4.get("OverridePrimary") == 1 and "AdditionalRoutes" not in ipv4, ipv4
    journals = [n for n in os.listdir(os.path.join(w.root, "var/run/net.morvell.util.tarnvik"))
                if n.startswith("state") or n.startswith("profile-")]
    assert not journals, journals
    # The saved settings outlive the helper's run.
    assert vpn_setting("10.20.0.0/16", w.root) and vpn_setting("10.21.0.0/16", w.root), "settings lost at quit"
    say("   the helper stopped; the routing is as the system set it up, no journal is left:")
    say(f"     State:/Network/Service/{service}/IPv4: OverridePrimary {ipv4.get('OverridePrimary')}, "
        "AdditionalRoutes (none)")


if __name__ == "__main__":
    sys.exit(world.main(sys.modules[__name__], "tv-e2e-path", 1793,
                        vpns=[(OFFICE, "Office", "198.51.100.7"), (LAB, "Lab", "198.51.100.9")]))
