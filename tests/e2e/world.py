"""The root's side of an end-to-end run: an ordinary administrator, a fresh platform root with
simulated VPNs and system services, the staged application bundle, and the user's session on an X
server of its own.
"""

import grp
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HELPER = "net.morvell.util.tarnvik.splitd"


class World:
    def __init__(self, bin_dir, user, uid, keep=None):
        if os.geteuid() != 0:
            raise SystemExit("end-to-end runs set up a user and a system: run them as root")
        self.bin = os.path.abspath(bin_dir)
        self.user = user
        self.uid = uid
        # A folder every user can enter, wherever the checkout lies.
        self.dir = keep or tempfile.mkdtemp(prefix="tarnvik-e2e-")
        os.makedirs(self.dir, exist_ok=True)
        os.chmod(self.dir, 0o755)
        self.root = os.path.join(self.dir, "root")
        self.bundle = os.path.join(self.dir, "Applications", "Tarnvik.app")
        self.home = os.path.join(self.dir, "home")
        self.started = False

    # --- set-up ------------------------------------------------------------------------------

    def make_user(self):
        for _ in range(20):
            try:
                entry = pwd.getpwnam(self.user)
                break
            except KeyError:
                subprocess.run(["useradd", "-M", "-N", "-u", str(self.uid), "-G", "sudo", "-s", "/bin/sh",
                                self.user], capture_output=True)
                time.sleep(0.1)
        else:
            raise AssertionError(f"could not create the user {self.user}")
        assert entry.pw_uid == self.uid, f"{self.user} has uid {entry.pw_uid}, not {self.uid}"
        self.gid = entry.pw_gid
        # The administrator prompt's stand-in runs the command through sudo without a password.
        sudoers = f"/etc/sudoers.d/{self.user}"
        with open(sudoers, "w") as f:
            f.write(f"{self.user} ALL=(root) NOPASSWD: ALL\n")
        os.chmod(sudoers, 0o440)
        for path in (self.home, os.path.join(self.home, "run"), os.path.join(self.home, ".config")):
            os.makedirs(path, exist_ok=True)
            os.chown(path, self.uid, self.gid)
            os.chmod(path, 0o700)

    def make_system(self, vpns=()):
        """A fresh platform root; `vpns` are (service, name, server) listed in the system."""
        self.ctl_direct("init", self.root)
        self.ctl("authorization", "agent", "allow")
        for service, label, server in vpns:
            self.ctl("vpn", "add", service, label, "--server", server)
        shutil.copytree(os.path.join(self.bin, "Tarnvik.app"), self.bundle, symlinks=True)

    def start_services(self):
        self.ctl("start", self.root)
        self.started = True

    def cleanup(self):
        # Whatever happened, nothing of the helper or the services keeps running.
        self.run(os.path.join(self.bin, "tarnix_splitd"), "uninstall", check=False)
        if self.started:
            self.ctl("stop", self.root, check=False)

    # --- commands ----------------------------------------------------------------------------

    def _root_env(self, arguments):
        return ["env", f"TARNVIK_PLATFORM_ROOT={self.root}", *arguments]

    def ctl_direct(self, *arguments):
        return self._checked([os.path.join(self.bin, "platformctl"), *arguments])

    def ctl(self, *arguments, check=True):
        return self._checked(self._root_env([os.path.join(self.bin, "platformctl"), *arguments]), check)

    def run(self, *arguments, check=True):
        return self._checked(self._root_env(list(arguments)), check)

    def _checked(self, command, check=True):
        done = subprocess.run(command, capture_output=True, text=True, timeout=120)
        if check and done.returncode != 0:
            raise AssertionError(f"{' '.join(command)} failed ({done.returncode}):\n{done.stdout}{done.stderr}")
        return done.stdout

    def store(self, key):
        """A key of the system's dynamic store as platformctl prints it, or "" when absent."""
        done = subprocess.run(self._root_env([os.path.join(self.bin, "platformctl"), "store", "get", key]),
                              capture_output=True, text=True, timeout=30)
        return done.stdout if done.returncode == 0 else ""

    def helper_settings(self):
        """The helper's settings file as text."""
        with open(os.path.join(self.root, "Library/Application Support/net.morvell.util.tarnvik/config.plist")) as f:
            return f.read()

    def handed(self, name):
        """A value the user's half left with `steps.hand_over`."""
        with open(os.path.join(self.home, name)) as f:
            return f.read().strip()

    def assert_helper_stopped(self):
        launchd = self.run(os.path.join(self.root, "bin", "launchctl"), "print", f"system/{HELPER}", check=False)
        assert "state = running" not in launchd, launchd

    # --- the user's session ------------------------------------------------------------------

    def _user_copies(self, script):
        """The scenario and the user's tools copied into the world, which every user can enter: the
        checkout may lie in a home the user cannot read."""
        scripts = os.path.join(self.dir, "e2e")
        shutil.copytree(HERE, scripts, dirs_exist_ok=True, ignore=shutil.ignore_patterns("__pycache__"))
        tools = os.path.join(self.dir, "bin")
        os.makedirs(tools, exist_ok=True)
        shutil.copy2(os.path.join(self.bin, "platformctl"), tools)
        for path in (self.dir, scripts, tools):
            os.chmod(path, 0o755)
        return os.path.join(scripts, os.path.basename(script)), scripts, tools

    def _display_access(self):
        """The X display's cookie for the user, when the run uses the display it was started on."""
        cookie = subprocess.run(["xauth", "extract", "-", os.environ["DISPLAY"]], capture_output=True)
        if cookie.returncode != 0 or not cookie.stdout:
            return None
        path = os.path.join(self.home, ".Xauthority")
        subprocess.run(["xauth", "-f", path, "merge", "-"], input=cookie.stdout, capture_output=True)
        os.chown(path, self.uid, self.gid)
        os.chmod(path, 0o600)
        return path

    def as_user(self, script, *arguments, pictures=None, timeout=600):
        """Runs `script` as the user with an accessibility bus: on the display it was started on when
        DISPLAY is set, else on an X server of its own."""
        script, scripts, tools = self._user_copies(script)
        environment = {
            "PATH": "/usr/local/bin:/usr/bin:/bin",
            "HOME": self.home,
            "USER": self.user,
            "LOGNAME": self.user,
            "XDG_RUNTIME_DIR": os.path.join(self.home, "run"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "TARNVIK_PLATFORM_ROOT": self.root,
            "TARNVIK_E2E_BUNDLE": self.bundle,
            "TARNVIK_E2E_BIN": tools,
            "PYTHONPATH": scripts,
            "PYTHONDONTWRITEBYTECODE": "1",
        }
        for passed in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "DISPLAY"):
            if passed in os.environ:
                environment[passed] = os.environ[passed]
        if "DISPLAY" in environment:
            cookie = self._display_access()
            if cookie:
                environment["XAUTHORITY"] = cookie
        if pictures:
            pictures = os.path.abspath(pictures)
            os.makedirs(pictures, exist_ok=True)
            os.chown(pictures, self.uid, self.gid)
            environment["TARNVIK_E2E_PICTURES"] = pictures
        session = ["dbus-run-session", "--", "/usr/bin/python3", script, *arguments]
        if "DISPLAY" not in environment:
            session = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -nolisten tcp", *session]
        command = ["setpriv", f"--reuid={self.uid}", f"--regid={self.gid}", "--init-groups",
                   "env", "-i", *[f"{k}={v}" for k, v in environment.items()], *session]
        done = subprocess.run(command, cwd=self.home, timeout=timeout)
        return done.returncode


def main(scenario, user, uid, vpns=()):
    """Runs a scenario: the root's set-up, the user's half in a session of its own, the root's checks.

    A scenario module has `setup(world)` (optional), `user(desktop)` and `check(world)` (optional).
    Usage: SCRIPT --bin BIN-DIRECTORY [--pictures DIRECTORY] [--keep DIRECTORY]
    """
    import argparse

    if len(sys.argv) > 1 and sys.argv[1] == "--as-user":
        from desktop import Desktop

        desktop = Desktop(os.environ["TARNVIK_E2E_BUNDLE"], os.environ.get("TARNVIK_E2E_PICTURES"))
        try:
            scenario.user(desktop)
        except BaseException:
            try:
                if desktop.app and desktop.app.poll() is not None:
                    print(f"--- Tarnvik ended with status {desktop.app.returncode}", file=sys.stderr)
                print(desktop.dump(), file=sys.stderr)
                if os.path.exists(desktop.log):
                    with open(desktop.log, errors="replace") as log:
                        print("--- Tarnvik's output\n" + log.read()[-8000:], file=sys.stderr)
                desktop.picture("failure")
            finally:
                desktop.close()
            raise
        desktop.close()
        return 0

    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--pictures")
    parser.add_argument("--keep", help="the folder to build the world in, kept afterwards")
    options = parser.parse_args()
    world = World(options.bin, user, uid, options.keep)
    try:
        world.make_user()
        world.make_system(vpns)
        if hasattr(scenario, "setup"):
            scenario.setup(world)
        status = world.as_user(os.path.abspath(scenario.__file__), "--as-user", pictures=options.pictures)
        if status != 0:
            print(f"the user's half failed with status {status}; the world is in {world.dir}", file=sys.stderr)
            return 1
        if hasattr(scenario, "check"):
            scenario.check(world)
    finally:
        world.cleanup()
        if not options.keep:
            shutil.rmtree(world.dir, ignore_errors=True)
    return 0
