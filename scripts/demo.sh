#!/usr/bin/env bash
# The main job on the simulated platform, as a user meets it: on a fresh simulated macOS with two
# VPNs, Tarnvik starts (on your display when DISPLAY is set, else on an X server of its own), its
# helper is installed from the main window, a VPN with a subnet and internal domains is made in the
# settings, connected from the status panel and split, split routing is switched off and on for the
# connection, the VPN is exported and imported, and Tarnvik quits, which stops the helper and puts
# the routing back. It is the end-to-end test tests/e2e/user_path_e2e.py, with a picture of each step.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "The demo sets up a user and installs a privileged helper into a simulated system: run it as root." >&2
  exit 1
fi
echo "== Checking the Debian packages the demo needs (installing those that are missing)"
scripts/bootstrap.sh
echo "== Configuring the build (build/default)"
cmake --preset default
# Only what the demo runs: the application bundle, its helper and the simulated system.
echo "== Building Tarnvik, its helper and the simulated platform"
cmake --build --preset default --target desktop_programs -j "$(nproc)"
echo "== The scenario: Tarnvik as an ordinary user on a fresh simulated system"
pictures=$(mktemp -d /tmp/tarnvik-demo-pictures-XXXXXX)
chmod 755 "$pictures"
# The session's own message bus reports the services it starts; those lines say nothing here.
/usr/bin/python3 tests/e2e/user_path_e2e.py --bin build/default/bin --pictures "$pictures" 2>&1 |
  grep --line-buffered -v -e '^dbus-daemon\[' -e '^SpiRegistry daemon'
echo
echo "== Done. A picture of each step is in $pictures:"
ls -1 "$pictures"
