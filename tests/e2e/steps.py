"""What a user does in Tarnvik, step by step, as the end-to-end runs and the demo share it."""

import os
import subprocess
import time

from desktop import checked, wait_for


def main_window(d):
    return d.find("frame", "Tarnvik", timeout=60)


def install_helper(d):
    """The banner's "Install helper"; the administrator prompt is answered by the system's agent."""
    d.press(d.find("push button", "Install helper", usable=True, timeout=60))
    d.absent("push button", "Install helper", timeout=120)
    d.wait_text("Settings applied.", within=main_window(d), timeout=60)


def row(d, vpn, state=None, timeout=60):
    """A VPN's row of the main window; `state` is "connected", "disconnected", ..."""
    window = main_window(d)
    if state:
        return d.find("push button", f"{vpn}, {state}", within=window, timeout=timeout)
    return d.find("push button", contains=f"{vpn}, ", within=window, timeout=timeout)


def connect(d, vpn, timeout=60):
    d.raise_window("Tarnvik")
    d.click(d.find("push button", f"{vpn}, disconnected", within=main_window(d), usable=True, timeout=timeout))
    row(d, vpn, "connected", timeout)


def split_switch(d, vpn):
    """The temporary split-routing switch under a connected VPN's row."""
    window = main_window(d)
    frame = wait_for(lambda: next((f for f in d.find_all("frame", within=window)
                                   if d.find_all("push button", f"{vpn}, connected", within=f)), None),
                     60, f"the row of {vpn}")
    return frame, d.find("check box", "Temporary split routing", within=frame)


def set_split(d, vpn, on, timeout=60):
    frame, switch = split_switch(d, vpn)
    if checked(switch) != on:
        d.raise_window("Tarnvik")
        d.click(switch)
    wait_for(lambda: checked(split_switch(d, vpn)[1]) == on, timeout, f"split routing {'on' if on else 'off'}")
    return frame


def open_settings(d):
    d.press(d.find("push button", "Settings…", within=main_window(d)))
    return d.find("filler", "Tarnvik Settings")


def quit(d, confirm=True):
    """Quit from the application menu and answer the alert."""
    item = d.find_all("menu item", "Quit Tarnvik", only_showing=False)
    assert item, "no Quit Tarnvik menu item"
    d.press(item[0])
    alert = d.find("label", "Quit Tarnvik?", timeout=30)
    button = d.find("push button", "Quit" if confirm else "Cancel")
    d.picture("quit-alert")
    d.press(button)
    return alert


def field(d, label, within=None):
    """The text field beside a form label."""
    caption = d.find("label", label, within=within)
    box = caption.parent
    for role_name in ("text", "password text"):
        found = d.find_all(role_name, within=box)
        if found:
            return found[0]
    raise AssertionError(f"no field beside {label!r}")


def add_vpn(d):
    """Settings, then "Add VPN…" from the add menu; returns the settings window on the editor."""
    settings = open_settings(d)
    d.click(d.find("push button", "Add or import VPN", within=settings))
    # The menu is not in the accessibility tree: choose its first item by keyboard.
    time.sleep(0.5)
    d.key("Down", "Return")
    d.find("label", "Add VPN", within=settings)
    return settings


def fill_editor(d, within, fields=None, domains=(), split_default=None):
    """Types `fields` (label -> text) into the editor and adds the internal domains."""
    for label, text in (fields or {}).items():
        d.type_into(field(d, label, within), text)
    for domain in domains:
        d.press(d.find("push button", "Add domain", within=within))
        time.sleep(0.3)
        d._xdotool("type", "--delay", "20", "--", domain)
        d.key("Return")
    if split_default is not None:
        box = d.find("check box", "Split routing by default", within=within)
        if checked(box) != split_default:
            d.toggle(box)
            wait_for(lambda: checked(box) == split_default, 10, "the split-routing default")


def save_editor(d, within, timeout=120):
    d.press(d.find("push button", "Save", within=within, usable=True))


def platformctl(*arguments):
    """The simulated system's own tool, as the user: reading needs no privilege."""
    done = subprocess.run([os.path.join(os.environ["TARNVIK_E2E_BIN"], "platformctl"), *arguments],
                          capture_output=True, text=True, timeout=30)
    return done.stdout if done.returncode == 0 else ""


def store(key):
    return platformctl("store", "get", key)


def service_named(vpn, timeout=30):
    """The service ID the system gave the VPN called `vpn`."""
    def look():
        for key in platformctl("store", "list", "^Setup:/Network/Service/[^/]+$").split():
            if f"<string>{vpn}</string>" in store(key):
                return key.rsplit("/", 1)[1]
        return None

    return wait_for(look, timeout, f"the service of {vpn}")


def wait_split(service, on=True, timeout=60):
    """Waits until the helper has split the connected service's routing (or put it back)."""
    key = f"State:/Network/Service/{service}/IPv4"
    wait_for(lambda: ("AdditionalRoutes" in store(key)) == on, timeout,
             f"the routing of {service} {'split' if on else 'restored'}")
    return store(key)


def create_vpn(d, fields, domains=(), split_default=True, timeout=180):
    """Adds a VPN in the settings window and waits until the system has installed it; the system's
    profile agent must be set to approve."""
    settings = add_vpn(d)
    fill_editor(d, settings, fields, domains, split_default)
    d.picture("new-vpn-filled")
    save_editor(d, settings)
    d.find("label", "✔ VPN created in macOS", within=settings, timeout=timeout)
    d.picture("new-vpn-created")
    return settings
