#!/usr/bin/env bash
# Runs Kastelo against the server stand-in with its sample data.
#   ./run.sh     set the machine up when needed, start the stand-in over TLS, start kastelo
# Everything the run keeps (certificate, settings, runtime folder) lives in .run/ (KASTELO_RUN_DIR).
set -euo pipefail
cd "$(dirname "$0")"

if [ ! -x build/client/kastelo ] || [ ! -x build/tests/peer/kastelo-peer ]; then
  ./setup.sh
else
  cmake --build build --target kastelo kastelo-peer >/dev/null
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display. Run it under a virtual X server:  xvfb-run -a ./run.sh"
  echo "or without any window:                       QT_QPA_PLATFORM=offscreen ./run.sh"
  exit 1
fi

work=${KASTELO_RUN_DIR:-$PWD/.run}
# Per-user folders are private: the program refuses folders that others can open.
mkdir -p -m 700 "$work"
for d in config config/Kastelo data run hkcu hklm policies home home/Documents; do
  mkdir -p -m 700 "$work/$d"
  chmod 700 "$work/$d"
done
if [ ! -s "$work/cert.pem" ] || [ ! -s "$work/key.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj /CN=localhost \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  chmod 600 "$work/key.pem"
fi

export HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" \
  XDG_RUNTIME_DIR="$work/run" XDG_DOCUMENTS_DIR="$work/home/Documents" \
  KASTELO_HKCU_DIR="$work/hkcu" KASTELO_HKLM_DIR="$work/hklm" KASTELO_HKCU_POLICY_DIR="$work/policies"

peer_out="$work/peer.out"
: > "$peer_out"
# The stand-in's server computer (drives "C:" and below) for backups and its file browser.
mkdir -p "$work/server-files"
KASTELO_PEER_SERVER_ROOT="$work/server-files" build/tests/peer/kastelo-peer --port 0 --sample --tls-cert "$work/cert.pem" --tls-key "$work/key.pem" \
  > "$peer_out" 2> "$work/peer.err" &
peer_pid=$!
trap 'kill "$peer_pid" 2>/dev/null || true; wait "$peer_pid" 2>/dev/null || true' EXIT

for _ in $(seq 1 100); do
  [ "$(wc -l < "$peer_out")" -ge 2 ] && break
  kill -0 "$peer_pid" 2>/dev/null || { cat "$work/peer.err"; exit 1; }
  sleep 0.1
done
port=$(sed -n 1p "$peer_out")
fingerprint=$(sed -n 2p "$peer_out")
[ -n "$port" ] && [ -n "$fingerprint" ] || { echo "The stand-in did not start."; cat "$work/peer.err"; exit 1; }

# Points the settings at this run's stand-in: only Server, Port and Fingerprint of [Options] change;
# every other line and section (window size, last user, last folder...) stays as the program left it.
ini="$XDG_CONFIG_HOME/Kastelo/kastelo.ini"
touch "$ini"
awk -v server=S127.0.0.1 -v port="S$port" -v fingerprint="S$fingerprint" '
  function put_missing() {
    if (!("server" in done)) print "Server=" server eol
    if (!("port" in done)) print "Port=" port eol
    if (!("fingerprint" in done)) print "Fingerprint=" fingerprint eol
    written = 1
  }
  {
    line = $0; eol = ""
    if (sub(/\r$/, "", line)) eol = "\r"
    if (line ~ /^[ \t]*\[.*\][ \t]*$/) {
      if (inOptions) put_missing()
      name = line; gsub(/^[ \t]*\[[ \t]*|[ \t]*\][ \t]*$/, "", name)
      inOptions = tolower(name) == "options"
      if (inOptions) seen = 1
      print $0; next
    }
    if (inOptions) {
      key = line; sub(/=.*/, "", key); gsub(/^[ \t]+|[ \t]+$/, "", key); key = tolower(key)
      if (key == "server" || key == "port" || key == "fingerprint") {
        if (!(key in done)) print (key == "server" ? "Server=" server : key == "port" ? "Port=" port : "Fingerprint=" fingerprint) eol
        done[key] = 1; next
      }
    }
    print $0
  }
  END {
    if (inOptions && !written) put_missing()
    if (!seen) { eol = ""; print "[Options]"; put_missing() }
  }' "$ini" > "$ini.new"
chmod 600 "$ini.new"
mv "$ini.new" "$ini"

echo "Stand-in server on 127.0.0.1:$port (TLS fingerprint $fingerprint)."
echo "Log on as:"
grep -v '^#' tests/peer/sample/accounts.txt | awk -F'\t' 'NF >= 2 { printf "  user %-8s password %s\n", $1, $2 }'
build/client/kastelo "$@"
