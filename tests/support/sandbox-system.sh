# shellcheck shell=bash
# The whole system inside scripts/sandbox, in steps that scripts/run and the
# end-to-end test share. Source it inside the sandbox only; each step exits
# the shell with a message when it fails.

qm_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

qm_fail() {
  echo "sandbox-system: $*" >&2
  exit 1
}

qm_wait_for() { # SECONDS COMMAND...: polls every 0.1 s
  local polls=$(($1 * 10))
  shift
  while ! "$@" 2>/dev/null; do
    polls=$((polls - 1))
    [ $polls -gt 0 ] || return 1
    sleep 0.1
  done
}

# The sandbox already keeps every change to the system folders inside (they
# are overlays); here the unit folder and the homes start empty (a finished
# removal clears the app's folders in every home), and the sandbox's service
# manager answers for systemctl, its scope launcher for systemd-run.
qm_private_system_folders() {
  [ "$(findmnt -n -o SOURCE /run 2>/dev/null)" = qm-sandbox-run ] ||
    qm_fail "runs only inside scripts/sandbox"
  mount -t tmpfs -o mode=0755 qm-units /etc/systemd/system || qm_fail "cannot hide the units"
  mount -t tmpfs -o mode=0700 qm-home /root || qm_fail "cannot hide /root"
  mount -t tmpfs -o mode=0755 qm-homes /home || qm_fail "cannot hide /home"
  mount --bind "$qm_repo/tests/support/sandbox-systemctl" /usr/bin/systemctl ||
    qm_fail "cannot stand in for systemctl"
  # Without systemd-run the daemon starts its finisher directly.
  if [ -e /usr/bin/systemd-run ]; then
    mount --bind "$qm_repo/tests/support/sandbox-systemd-run" /usr/bin/systemd-run ||
      qm_fail "cannot stand in for systemd-run"
  fi
  mkdir -p /run/qm-services
}

# The stand-in internet: allowed.example, blocked.example and steady.example
# (which no test's policy lists, so a look at it shows the stand-in alive) on plain HTTP,
# first.example, second.example and third.example for tests that add sites one after another,
# video.example (metered) echoing on 443, and their DNS server as the
# sandbox's resolver; it also names the daemon's control-plane hosts (at a
# documentation address where nothing answers), as a real resolver would. video.example's address is public to the daemon's
# address test, yet local to the sealed stand-in internet.
qm_stand_in_internet() { # SERVERS_PROGRAM
  "$qm_repo/scripts/stand-in-internet" --local 44.44.44.44/32 -- "$1" --dns 198.51.100.53 \
    --name allowed.example=198.51.100.10 --name blocked.example=198.51.100.20 \
    --name steady.example=198.51.100.31 --name video.example=44.44.44.44 \
    --name first.example=198.51.100.41 --name second.example=198.51.100.42 \
    --name third.example=198.51.100.43 \
    --floor 192.0.2.1 --tcp 198.51.100.10:80 --tcp 198.51.100.20:80 --tcp 198.51.100.31:80 \
    --tcp 198.51.100.41:80 --tcp 198.51.100.42:80 --tcp 198.51.100.43:80 \
    --echo 44.44.44.44:443 \
    >/dev/null ||
    qm_fail "no stand-in internet"
  printf "nameserver 198.51.100.53\n" >/etc/resolv.conf
}

# Started programs talk to the backend at URL.
qm_backend_url() { # URL
  printf 'QUILLMARCH_API_URL=%s\n' "$1" >/run/qm-services/environment
}

# Root's app takes itself as signed in, as it does once the web app has
# signed it in; it then shows its notices.
qm_sign_in_app() {
  local settings=/root/.config/com.corvanta.QuillmarchMac
  mkdir -p "$settings"
  (umask 077 && printf '{"habitReminders.signedOut": false}\n' >"$settings/defaults.json")
}

# A signed-in device: the daemon starts with a token and a device id, so it
# syncs at once.
qm_sign_in() {
  local state_dir="/Library/Application Support/Quillmarch"
  mkdir -p "$state_dir"
  (umask 077 && printf '%s\n' '{"authToken": "run-dev-token", "deviceId": "run-dev-device", "shouldBlock": false, "blockedDomains": [], "blockedApps": [], "autoTrackDomains": [], "autoTrackApps": [], "energy": 10, "webBlockingEnabled": true, "coinsEnabled": true, "resolvedIPs": [], "notifyMacosLowLp": false, "notifyMacosNoLp": true, "notifyMacosHighLp": false, "notifyMacosAutoTrackStart": true, "notifyMacosAutoTrackStop": true, "lowLpThreshold": 2, "highLpThreshold": 10, "autoTrackSessions": []}' >"$state_dir/state.json")
}

# scripts/install from BUILD: the administrator helper installs the daemon and
# the content filter, and the service manager starts them.
qm_install() { # BUILD
  "$qm_repo/scripts/install" --from "$1" >/run/qm-install.log 2>&1 ||
    qm_fail "install failed: $(cat /run/qm-install.log)"
  qm_wait_for 20 grep -q "FilterDataProvider started" \
    /var/log/qm-services/com.corvanta.QuillmarchMac.Sievelark.service.log ||
    qm_fail "the content filter did not start"
}

# The web app's stand-in at https://quillmarch.example on 127.0.0.1, its
# authority trusted inside the sandbox only.
qm_web_app() { # PROGRAM [ARG...]
  local folder=/run/qm-web-app program=$1
  shift
  mkdir -p "$folder"
  "$program" --folder "$folder" "$@" >"$folder/out" 2>&1 &
  echo $! >"$folder/pid"
  qm_wait_for 10 grep -q '^ready$' "$folder/out" || qm_fail "no web app: $(cat "$folder/out")"
  printf '127.0.0.1 localhost\n127.0.0.1 quillmarch.example\n' >"$folder/hosts"
  mount --bind "$folder/hosts" /etc/hosts
  mount --bind "$folder/ca.crt" /etc/ssl/certs/ca-certificates.crt
}

# The app, as installed, on DISPLAY (a virtual display when none is given)
# with a session bus of its own at /run/qm-session-bus (where its status
# item's menu can be read); its output goes to /var/log/quillmarch-app.log.
qm_app() {
  if [ -z "${DISPLAY:-}" ]; then
    # Its lock file and socket folder on a /tmp of its own, since /tmp is the
    # host's; clients reach it through its abstract socket, which only this
    # network namespace sees.
    local displayfd=/run/qm-xvfb.display
    unshare --mount --propagation private /bin/sh -c \
      'mount -t tmpfs -o mode=1777 qm-x11 /tmp && exec Xvfb "$@"' Xvfb \
      -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$displayfd" >/dev/null 2>&1 &
    echo $! >/run/qm-xvfb.pid
    qm_wait_for 20 test -s "$displayfd" || qm_fail "Xvfb did not start"
    DISPLAY=:$(tr -d ' \n' <"$displayfd")
    export DISPLAY
  fi
  local bus
  bus=$(qm_session_bus) || exit 1
  # The sandbox is already private; the web process's own sandbox cannot
  # nest in it.
  WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 \
    DBUS_SESSION_BUS_ADDRESS=$bus \
    /Applications/Corvanta.app/Contents/MacOS/quillmarch-app >/var/log/quillmarch-app.log 2>&1 &
  echo $! >/run/qm-app.pid
}

# A stand-in notification server on the session bus (qm_session_bus), which
# records each notice it is sent as a line of RECORD.
qm_notification_server() { # PROGRAM RECORD
  local bus
  bus=$(qm_session_bus) || exit 1
  DBUS_SESSION_BUS_ADDRESS=$bus "$1" "$2" >/run/qm-notification-server.out 2>&1 &
  echo $! >/run/qm-notification-server.pid
  qm_wait_for 10 grep -q '^ready$' /run/qm-notification-server.out ||
    qm_fail "no notification server: $(cat /run/qm-notification-server.out)"
}

# A session bus at a known address, started once; prints that address.
qm_session_bus() {
  local address=unix:path=/run/qm-session-bus
  if [ ! -S /run/qm-session-bus ]; then
    dbus-daemon --session --fork --address="$address" --print-pid=3 3>/run/qm-session-bus.pid \
      >/dev/null || qm_fail "no session bus"
  fi
  echo "$address"
}

# A ".app" whose program is a copy of sleep, for the blocked-app check.
qm_make_app() { # FOLDER BUNDLE_ID PROGRAM_NAME
  mkdir -p "/Applications/$1/Contents/MacOS"
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>%s</string></dict></plist>\n' \
    "$2" >"/Applications/$1/Contents/Info.plist"
  cp /bin/sleep "/Applications/$1/Contents/MacOS/$3"
  echo "/Applications/$1/Contents/MacOS/$3"
}

# Whether process PID has ended (a zombie not yet reaped counts).
qm_ended() { # PID
  [ ! -e "/proc/$1/stat" ] || [ "$(awk '{print $3}' "/proc/$1/stat")" = Z ]
}

# From here on, qm_report_ended watches the daemon, the content filter and
# the app (qm_app).
qm_watch() {
  qm_watched_lines=$(wc -l </var/log/qm-services/manager.log 2>/dev/null || echo 0)
}

# How a process ended, from the service manager's words ("code=killed,
# status=9/KILL") or a shell's exit status (137).
qm_how_it_ended() { # MANAGER_WORDS | STATUS
  local code signal
  case "$1" in
  code=killed,*)
    signal=${1#*status=}
    signal=${signal%%/*}
    ;;
  code=exited,*)
    code=${1#*status=}
    code=${code%%/*}
    ;;
  *)
    if [ "$1" -gt 128 ]; then signal=$(($1 - 128)); else code=$1; fi
    ;;
  esac
  if [ -n "${signal:-}" ]; then
    echo "killed by signal $signal, SIG$(kill -l "$signal")"
  else
    echo "exit status $code"
  fi
}

# When the daemon, the content filter or the app has ended since qm_watch:
# prints which, how and the last lines of its log, and succeeds. The service
# manager restarts the first two, but an end is a fault all the same.
qm_report_ended() {
  local entry unit name log line how="" app_pid status
  for entry in "com.corvanta.daemon.service|the daemon|/var/log/quillmarch-daemon.log" \
    "com.corvanta.QuillmarchMac.Sievelark.service|the content filter (sievelark)|/var/log/qm-services/com.corvanta.QuillmarchMac.Sievelark.service.log"; do
    IFS='|' read -r unit name log <<<"$entry"
    line=$(tail -n +$((${qm_watched_lines:-0} + 1)) /var/log/qm-services/manager.log 2>/dev/null |
      grep -m 1 -F "] $unit: Main process exited, ")
    if [ -n "$line" ]; then
      how=$(qm_how_it_ended "${line##*Main process exited, }")
      break
    fi
  done
  if [ -z "$how" ]; then
    app_pid=$(cat /run/qm-app.pid 2>/dev/null) || return 1
    qm_ended "$app_pid" || return 1
    # The app is this shell's child: its status is kept for wait.
    status=0
    wait "$app_pid" 2>/dev/null || status=$?
    name="the app"
    log=/var/log/quillmarch-app.log
    how=$(qm_how_it_ended "$status")
  fi
  echo "run: $name ended ($how); the last lines of its log, $log:"
  tail -n 20 "$log" 2>/dev/null | sed 's/^/    /'
}
