"""The user's side of an end-to-end run: the X display, its accessibility bus and the real Tarnvik.

Windows are found and driven through the accessibility tree (AT-SPI), as assistive tools do; text is
typed and the tray is clicked through the X server (xdotool), as a person would. Runs inside
`xvfb-run dbus-run-session`, as the ordinary user.
"""

import os
import shutil
import subprocess
import time

import pyatspi
from gi.repository import GLib

# Qt publishes its accessibility tree only when asked to.
os.environ.setdefault("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1")


class Timeout(AssertionError):
    pass


def wait_for(predicate, timeout=30.0, what="a condition", interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Timeout(f"waited {timeout:g} s for {what}")
        time.sleep(interval)


def _states(node):
    try:
        return node.getState()
    except Exception:
        return None


def showing(node):
    s = _states(node)
    return bool(s) and s.contains(pyatspi.STATE_SHOWING)


def enabled(node):
    s = _states(node)
    return bool(s) and s.contains(pyatspi.STATE_ENABLED)


def checked(node):
    s = _states(node)
    return bool(s) and s.contains(pyatspi.STATE_CHECKED)


def focused(node):
    s = _states(node)
    return bool(s) and s.contains(pyatspi.STATE_FOCUSED)


def name(node):
    try:
        return node.name or ""
    except Exception:
        return ""


def role(node):
    try:
        return node.getRoleName()
    except Exception:
        return ""


class Desktop:
    def __init__(self, bundle, pictures=None, log=None):
        self.bundle = bundle
        self.program = os.path.join(bundle, "Contents", "MacOS", "Tarnvik")
        self.pictures = pictures
        self.log = log or os.path.join(os.environ.get("HOME", "/tmp"), "tarnvik.log")
        self.app = None
        self._root = None
        self.tray = None
        self._shot = 0

    # --- processes ---------------------------------------------------------------------------

    def start_tray(self):
        """A system tray for the status item on a bare X server. Where the desktop has a tray of its
        own, trayer cannot take the display's tray and ends; the status item goes to that tray."""
        self.tray = subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
             "--transparent", "false", "--tint", "0xe8e8e8", "--SetDockType", "true", "--expand", "false"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: self.tray.poll() is not None or self._xdotool("search", "--onlyvisible", "--class", "trayer"),
                 10, "the tray")

    def launch(self, *arguments):
        out = open(self.log, "ab")
        self.app = subprocess.Popen([self.program, *arguments], stdout=out, stderr=subprocess.STDOUT)
        wait_for(self.application, 60, "Tarnvik on the accessibility bus")
        return self.app

    def run_second(self, *arguments, timeout=30):
        """Another start of the program, as a second double-click or `open` would."""
        return subprocess.run([self.program, *arguments], capture_output=True, timeout=timeout)

    def wait_exit(self, timeout=60):
        return self.app.wait(timeout)

    def close(self):
        for process in (self.app, self.tray):
            if process and process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()

    # --- the accessibility tree --------------------------------------------------------------

    def application(self):
        if not self.app:
            return None
        if self.app.poll() is not None:
            raise AssertionError(f"Tarnvik ended with status {self.app.returncode}")
        # Once found, the application is asked directly; the registry is only needed to find it.
        if self._root is not None:
            try:
                # Windows that open later (menus, panels, dialogs) are seen only once the cached
                # children are dropped.
                self._root.clear_cache()
                if self._root.get_process_id() == self.app.pid:
                    return self._root
            except Exception:
                pass
            self._root = None
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            try:
                candidate = desktop.getChildAtIndex(i)
                if candidate and candidate.get_process_id() == self.app.pid:
                    candidate.clear_cache()
                    self._root = candidate
                    return candidate
            except Exception:
                continue
        return None

    def nodes(self, within=None):
        root = within or self.application()
        if root is None:
            return
        stack = [root]
        while stack:
            node = stack.pop()
            yield node
            try:
                children = [node.getChildAtIndex(i) for i in range(node.childCount)]
            except Exception:
                continue
            stack.extend(reversed([c for c in children if c is not None]))

    def find_all(self, role_name=None, node_name=None, within=None, contains=None, only_showing=True):
        found = []
        for node in self.nodes(within):
            if role_name and role(node) != role_name:
                continue
            n = name(node)
            if node_name is not None and n != node_name:
                continue
            if contains is not None and contains not in n:
                continue
            if only_showing and not showing(node):
                continue
            found.append(node)
        return found

    def find(self, role_name=None, node_name=None, within=None, contains=None, timeout=30.0, usable=False):
        def look():
            for node in self.find_all(role_name, node_name, within, contains):
                if not usable or enabled(node):
                    return node
            return None

        what = f"{role_name or 'any'} {node_name or contains or ''!r}".strip()
        return wait_for(look, timeout, what + (" (enabled)" if usable else ""))

    def absent(self, role_name=None, node_name=None, contains=None, timeout=30.0):
        wait_for(lambda: not self.find_all(role_name, node_name, contains=contains), timeout,
                 f"{role_name} {node_name or contains!r} to go")

    def holder(self, text, role_name="push button", within=None, timeout=30.0):
        """The showing `role_name` that holds a label reading `text` (rows named only by their labels)."""
        def look():
            for node in self.find_all(role_name, within=within):
                if any(name(label) == text for label in self.find_all("label", within=node)):
                    return node
            return None

        return wait_for(look, timeout, f"a {role_name} holding {text!r}")

    def texts(self, within=None):
        return [name(n) for n in self.find_all("label", within=within) if name(n)]

    def has_text(self, text, within=None):
        return any(text in t for t in self.texts(within))

    def wait_text(self, text, within=None, timeout=30.0):
        return wait_for(lambda: self.has_text(text, within), timeout, f"the text {text!r}")

    def dump(self, within=None):
        lines = []

        def walk(node, depth):
            lines.append("  " * depth + f"[{role(node)}] {name(node)!r}" + ("" if showing(node) else " (hidden)"))
            try:
                for i in range(node.childCount):
                    walk(node.getChildAtIndex(i), depth + 1)
            except Exception:
                pass

        try:
            root = within or self.application()
        except AssertionError:
            return ""
        if root is not None:
            walk(root, 0)
        return "\n".join(lines)

    # --- acting ------------------------------------------------------------------------------

    def press(self, node):
        action = node.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        for wanted in ("Press", "Toggle", "ShowMenu", "SetFocus"):
            if wanted in names:
                action.doAction(names.index(wanted))
                return
        raise AssertionError(f"{role(node)} {name(node)!r} has no press action: {names}")

    def toggle(self, node):
        """Switches a check box by keyboard, as a user tabbing to it would; an accessibility toggle
        changes the box without the click the application listens to."""
        self.focus(node)
        self.key("space")

    def focus(self, node):
        """Gives a control the keyboard focus, as tabbing to it would, without moving the pointer."""
        node.queryComponent().grabFocus()
        self._wait_focus(node)

    def _wait_focus(self, node):
        wait_for(lambda: _states(node) and _states(node).contains(pyatspi.STATE_FOCUSED), 10,
                 f"focus on {name(node)!r}")

    def extents(self, node):
        """A node's box on the screen: (left, top, right, bottom)."""
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return box.x, box.y, box.x + box.width, box.y + box.height

    def centre(self, node):
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return box.x + box.width // 2, box.y + box.height // 2

    def click(self, node):
        x, y = self.centre(node)
        self.click_at(x, y)

    def click_found(self, look, what, timeout=30.0):
        """Clicks the node `look` returns. A view that renders anew replaces its nodes: one that went
        away between being found and being clicked is looked up again (it was not clicked)."""
        def attempt():
            node = look()
            if node is None:
                return False
            try:
                x, y = self.centre(node)
            except (NotImplementedError, GLib.GError):
                return False
            self.click_at(x, y)
            return True

        wait_for(attempt, timeout, what)

    def click_at(self, x, y, button=1):
        self._xdotool("mousemove", "--sync", str(x), str(y))
        self._xdotool("click", str(button))

    def type_into(self, node, text):
        """Focuses a field, clears it and types, key by key."""
        self.click(node)
        self._wait_focus(node)
        self.key("ctrl+a", "BackSpace")
        self.type(text)

    def type(self, text, delay_ms=8):
        """Types into whatever has the keyboard focus."""
        if text:
            self._xdotool("type", "--delay", str(delay_ms), "--", text)

    def raise_window(self, title):
        """Brings a window to the front, as clicking its title would (there is no window manager)."""
        for window in self._xdotool("search", "--onlyvisible", "--name", f"^{title}$").split():
            self._xdotool("windowraise", window)
        time.sleep(0.2)

    def focus_window(self, title):
        """Gives a window the keyboard, as a window manager would when it is raised (there is none)."""
        for window in self._xdotool("search", "--onlyvisible", "--name", f"^{title}$").split():
            self._xdotool("windowraise", window)
            self._xdotool("windowfocus", "--sync", window)

    def key(self, *keys):
        self._xdotool("key", "--delay", "30", *keys)

    def windows(self):
        """The application's visible X windows."""
        return set(self._xdotool("search", "--onlyvisible", "--pid", str(self.app.pid)).split())

    def click_for_popup(self, node):
        """Clicks `node` and waits until the window it pops up (a menu) is shown."""
        before = self.windows()
        self.click(node)
        wait_for(lambda: self.windows() - before, 10, f"the window {name(node)!r} opens")

    def tray_icon(self):
        """The centre of the status item: the application's one small window, embedded in whichever
        tray the display has."""
        def look():
            for window in self._xdotool("search", "--onlyvisible", "--pid", str(self.app.pid)).split():
                geometry = self._xdotool("getwindowgeometry", "--shell", window)
                values = dict(line.split("=", 1) for line in geometry.split() if "=" in line)
                if not all(k in values for k in ("X", "Y", "WIDTH", "HEIGHT")):
                    continue
                x, y, w, h = (int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
                if 0 < w <= 64 and 0 < h <= 64:
                    return x + w // 2, y + h // 2
            return None

        return wait_for(look, 30, "the status item in the tray")

    # --- pictures ----------------------------------------------------------------------------

    def picture(self, label):
        """A screenshot of the whole display, numbered in the order taken."""
        if not self.pictures:
            return None
        os.makedirs(self.pictures, exist_ok=True)
        self._shot += 1
        path = os.path.join(self.pictures, f"{self._shot:02d}-{label}.png")
        time.sleep(0.3)  # let the last repaint reach the server
        subprocess.run(["import", "-window", "root", path], check=True, capture_output=True)
        print(f"   picture: {path}", flush=True)
        return path

    def _xdotool(self, *arguments):
        done = subprocess.run(["xdotool", *arguments], capture_output=True, text=True, timeout=30)
        return done.stdout.strip() if done.returncode == 0 else ""


def have_tools():
    return all(shutil.which(t) for t in ("xvfb-run", "dbus-run-session", "xdotool"))
