"""What a user does in Tarnvik, step by step, as the end-to-end runs and the demo share it."""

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
        d.press(switch)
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
