"""What a user does in Tarnvik, step by step, as the end-to-end runs and the demo share it."""

import os
import subprocess
import time

from desktop import Timeout, checked, enabled, focused, name, role, wait_for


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
    row(d, vpn, "disconnected", timeout)
    d.click_found(lambda: next((b for b in d.find_all("push button", f"{vpn}, disconnected", within=main_window(d))
                                if enabled(b)), None), f"the row of {vpn} to click", timeout)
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
        d.click_found(lambda: split_switch(d, vpn)[1], f"the switch of {vpn} to click", timeout)
    wait_for(lambda: checked(split_switch(d, vpn)[1]) == on, timeout, f"split routing {'on' if on else 'off'}")
    return frame


def open_settings(d):
    d.press(d.find("push button", "Settings…", within=main_window(d)))
    return d.find("filler", "Tarnvik Settings")


def hand_over(key, text):
    """Leaves a value in the user's home for the root's checks after the session."""
    with open(os.path.join(os.environ["HOME"], key), "w") as f:
        f.write(text)


def quit_and_wait(d):
    """Quits through the alert and waits until Tarnvik has ended cleanly."""
    quit(d)
    status = d.wait_exit(120)
    assert status == 0, f"Tarnvik exited with {status}"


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


def say(text):
    """A line of what happens, for the person reading a run."""
    print(text, flush=True)


def add_menu(d, settings, item):
    """Chooses "Add VPN…" (0) or "Import…" (1) from the settings' add menu."""
    d.click_for_popup(d.find("push button", "Add or import VPN", within=settings))
    # The menu is not in the accessibility tree: choose its item by keyboard.
    d.key(*["Down"] * (item + 1), "Return")


def add_vpn(d):
    """Settings, then "Add VPN…" from the add menu; returns the settings window on the editor."""
    settings = open_settings(d)
    add_menu(d, settings, 0)
    d.find("label", "Add VPN", within=settings)
    return settings


def fill_editor(d, within, fields=None, domains=(), split_default=None):
    """Types `fields` (label -> text) into the editor and adds the internal domains."""
    for label, text in (fields or {}).items():
        d.type_into(field(d, label, within), text)
    for domain in domains:
        d.press(d.find("push button", "Add domain", within=within))
        time.sleep(0.3)
        d.type(domain, delay_ms=20)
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


def text_of(node):
    text = node.queryText()
    return text.getText(0, text.characterCount)


def dialog(d, title, timeout=30):
    """A showing dialog named `title` or, as sheets have no name, holding a label reading `title`."""
    def look():
        for node in d.find_all("dialog"):
            if name(node) == title or any(name(label) == title for label in d.find_all("label", within=node)):
                return node
        return None

    return wait_for(look, timeout, f"the dialog {title!r}")


# --- the status panel of the menu-bar item --------------------------------------------------

def open_panel(d):
    """Clicks the status item in the tray; the panel opens below it."""
    shown = d.find_all("filler", "VPN connection")
    if shown:
        return shown[0]
    d.click_at(*d.tray_icon())
    return d.find("filler", "VPN connection", timeout=30)


def close_panel(d):
    d.key("Escape")
    d.absent("filler", "VPN connection", timeout=30)


def panel_connect(d, vpn, timeout=60):
    panel = open_panel(d)
    d.find("push button", f"{vpn}, disconnected", within=panel, timeout=timeout)
    d.click_found(lambda: next((b for b in d.find_all("push button", f"{vpn}, disconnected", within=panel)
                                if enabled(b)), None), f"the panel's row of {vpn} to click", timeout)
    d.find("push button", f"{vpn}, connected", within=panel, timeout=timeout)
    return panel


def panel_switch(d, vpn):
    """The "Split routing" switch under a connected VPN's row of the panel."""
    panel = open_panel(d)
    row = wait_for(lambda: next((f for f in d.find_all("filler", within=panel)
                                 if d.find_all("push button", f"{vpn}, connected", within=f)
                                 and d.find_all("check box", "Split routing", within=f)), None),
                   60, f"the panel's row of {vpn} with its switch")
    return d.find("check box", "Split routing", within=row)


def panel_set_split(d, vpn, on, timeout=60):
    switch = panel_switch(d, vpn)
    if checked(switch) != on:
        d.click_found(lambda: panel_switch(d, vpn), f"the panel's switch of {vpn} to click", timeout)
    wait_for(lambda: checked(panel_switch(d, vpn)) == on, timeout, f"the panel's switch {'on' if on else 'off'}")


# --- export and import ------------------------------------------------------------------------

def edit_vpn(d, settings, vpn):
    """Opens an installed VPN's editor from the settings list."""
    d.click(d.holder(vpn, within=settings))
    d.find("label", "Edit VPN", within=settings, timeout=60)
    d.find("push button", "Export…", within=settings, usable=True, timeout=60)


def export_vpn(d, settings):
    """The open editor's "Export…": the sheet's defaults, saved in the folder and under the name
    that the save panel proposes; returns the file's path."""
    d.press(d.find("push button", "Export…", within=settings, usable=True))
    sheet = dialog(d, "Export VPN")
    d.picture("export-sheet")
    d.press(d.find("push button", "Export…", within=sheet, usable=True))
    panel = dialog(d, "Save As")
    proposed = wait_for(lambda: text_of(d.find("text", "File name:", within=panel)), 10, "a proposed file name")
    folder = name(d.find_all("combo box", within=panel)[0])  # "Look in:"
    d.picture("export-save-panel")
    d.press(d.find("push button", "Save", within=panel))
    d.find("label", "Export saved", within=sheet, timeout=60)
    d.picture("export-saved")
    d.press(d.find("push button", "Close", within=sheet, usable=True))
    d.absent("label", "Export VPN", timeout=30)
    return os.path.join(folder, proposed)


def import_vpn(d, settings, path):
    """"Import…" from the add menu: the file in the open panel, its import page, then "Continue",
    which opens the editor on the file's VPN."""
    add_menu(d, settings, 1)
    panel = dialog(d, "Open")
    d.type_into(d.find("text", "File name:", within=panel), path)
    d.press(d.find("push button", "Open", within=panel))
    d.find("label", "Import VPN", within=settings, timeout=60)
    proceed = d.find("push button", "Continue", within=settings, usable=True, timeout=60)
    d.picture("import-page")
    d.press(proceed)
    d.find("label", "Add VPN", within=settings, timeout=60)


# --- the keyboard ---------------------------------------------------------------------------

def focus_holder(d, within):
    return next((n for n in d.find_all(within=within) if focused(n)), None)


def tab_to(d, within, look, what, presses=40):
    """Presses Tab in the window `within` until the control `look()` finds has the keyboard focus;
    `look` is asked again each time, as views remake their rows."""
    for _ in range(presses):
        node = look()
        if node is not None and focused(node):
            return node
        holder = focus_holder(d, within)
        before = (role(holder), name(holder)) if holder is not None else None
        d.key("Tab")
        try:
            wait_for(lambda: (lambda h: h is not None and (role(h), name(h)) != before)(focus_holder(d, within)),
                     5, "the focus to move")
        except Timeout:
            pass  # the same control again, or one the tree does not show: look once more
    raise AssertionError(f"Tab never reached {what}; the focus is on {name(focus_holder(d, within))!r}")


def type_by_keyboard(d, within, fields):
    """Types `fields` (label -> text) into the editor, each field focused as Tab would."""
    for label, text in fields.items():
        box = field(d, label, within)
        d.focus(box)
        d.key("ctrl+a", "BackSpace")
        d.type(text)
