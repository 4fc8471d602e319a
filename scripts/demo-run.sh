#!/usr/bin/env bash
# The main job on a fresh simulated macOS: install the helper as the application would, let launchd
# start it, connect a VPN, show that only the protected subnets and the internal domains go through
# the tunnel, then stop the helper and show everything put back.
#
#   scripts/demo-run.sh BIN-DIRECTORY
set -euo pipefail

bin=$(cd "${1:?usage: demo-run.sh BIN-DIRECTORY}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "The demo installs a privileged helper into a simulated system: run it as root." >&2
  exit 1
fi

root=$(mktemp -d /tmp/tarnvik-demo-XXXXXX)
cleanup() {
  "$root/bin/launchctl" bootout system/net.morvell.util.tarnvik.splitd >/dev/null 2>&1 || true
  rm -rf "$root"
}
trap cleanup EXIT

service=9F1C2D3E-4B5A-4C6D-8E7F-0A1B2C3D4E5F
label=net.morvell.util.tarnvik.splitd
ipv4=State:/Network/Service/$service/IPv4
dns=State:/Network/Service/$service/DNS

step() { printf '\n== %s\n' "$*"; }
ctl() { "$bin/platformctl" "$@"; }
show() {
  for key in "$ipv4" "$dns"; do
    echo "-- $key"
    ctl store get "$key" | sed -e '1,3d' -e '$d'
  done
}

step "A fresh platform root: $root"
ctl init "$root"
export TARNVIK_PLATFORM_ROOT=$root

step "The system knows a built-in IPsec VPN service, \"Office VPN\""
ctl vpn add "$service" "Office VPN"
ctl store list '^Setup:/Network/Service/'

step "The application stages the helper and writes its installation request"
bundle=$root/Applications/Tarnvik.app/Contents
mkdir -p "$bundle/Library/LaunchServices" "$bundle/MacOS"
cp "$bin/tarnix_splitd" "$bundle/Library/LaunchServices/tarnix_splitd"
cp "$src/resources/$label.plist" "$bundle/Library/LaunchServices/"
# The application's own code identity, which the helper will admit: the code-directory hash is the
# first 20 bytes of the SHA-256 of the executable.
cp "$bin/splitd-test-client" "$bundle/MacOS/Tarnvik"
cdhash=$(sha256sum "$bundle/MacOS/Tarnvik" | cut -c1-40)
# Staged in a private directory of its own, as the application does: a fixed name in the shared
# temporary directory is one that another user can take first.
staging=$(mktemp -d "$root/private/tmp/Tarnvik-XXXXXX")
request=$staging/request.plist
cat >"$request" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>configuration</key>
	<dict>
		<key>connections</key>
		<array>
			<dict>
				<key>configuration</key>
				<dict>
					<key>serviceIdentifier</key>
					<string>$service</string>
					<key>protectedSubnets</key>
					<array>
						<dict><key>address</key><string>10.20.0.0</string><key>mask</key><string>255.255.0.0</string></dict>
						<dict><key>address</key><string>172.16.0.0</string><key>mask</key><string>255.240.0.0</string></dict>
					</array>
					<key>dns</key>
					<dict>
						<key>serverAddresses</key>
						<array><string>10.20.0.53</string></array>
						<key>matchDomains</key>
						<array><string>corp.example</string><string>intranet.example</string></array>
					</dict>
				</dict>
				<key>enabled</key>
				<true/>
			</dict>
		</array>
	</dict>
	<key>control</key>
	<dict>
		<key>clientRequirement</key>
		<string>cdhash H"$cdhash"</string>
		<key>userID</key>
		<integer>501</integer>
	</dict>
</dict>
</plist>
EOF
echo "protected subnets 10.20.0.0/16 and 172.16.0.0/12; internal domains corp.example, intranet.example"

step "tarnix_splitd install (run as root, as the administrator prompt would)"
"$bundle/Library/LaunchServices/tarnix_splitd" install "$request"
ls -l "$root/Library/Application Support/net.morvell.util.tarnvik" "$root/Library/LaunchDaemons"

step "launchd started the helper"
"$root/bin/launchctl" print "system/$label" | grep -E 'state =|pid =|program ='

step "The VPN connects: macOS makes it the primary service and sends all DNS through it"
ctl vpn connect "$service" --address 10.8.0.5 --server 198.51.100.7 --dns 10.8.0.1 --domain corp.example
# What macOS wrote, before the helper reacts (its reaction comes 150 ms after the change).
show

step "A moment later the helper has split it"
for _ in $(seq 1 100); do
  if ctl store get "$ipv4" | grep -q AdditionalRoutes; then break; fi
  sleep 0.05
done
show
echo "-> OverridePrimary 0: the VPN is no longer the default route; AdditionalRoutes: only the"
echo "   protected subnets go through utun4. SupplementalMatchDomains: only the internal domains"
echo "   are resolved by the VPN's DNS server."
echo "-- routing journal"
ls -l "$root/var/run/net.morvell.util.tarnvik"

step "What the helper said"
cat "$root/var/run/platform/launchd/$label.log"

step "The helper is stopped (launchctl bootout sends SIGTERM)"
"$root/bin/launchctl" bootout "system/$label"
for _ in $(seq 1 100); do
  if ! ctl store get "$ipv4" | grep -q AdditionalRoutes; then break; fi
  sleep 0.05
done
show
echo "-> OverridePrimary 1 and the VPN's own DNS settings again, exactly as macOS left them;"
echo "   the journal is gone:"
ls -l "$root/var/run/net.morvell.util.tarnvik"

step "The helper is removed"
"$bin/tarnix_splitd" uninstall
ls -A "$root/Library/Application Support/net.morvell.util.tarnvik" 2>/dev/null || echo "(installation directory removed)"
ls -A "$root/Library/LaunchDaemons"

step "Done"
