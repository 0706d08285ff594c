#!/bin/sh
# End-to-end checks on the booted device: both daemons, started by init
# through their init scripts, driven with the bus client. Each check prints
# one marker line on the console, "BOOT-TEST PASS <name>" or
# "BOOT-TEST FAIL <name>: <why>"; tools/boot-test expects every name in
# device/boot/markers.
PATH=/usr/sbin:/usr/bin:/sbin:/bin:/usr/libexec/busybox
here=/usr/lib/boot-test
records=/run/boot-test
reply=$records/reply
run=/var/run/network
bus=/var/run/halyard
MARK=BOOT-TEST
. "$here/check-lib.sh"

# The reply goes to $reply; the status is hyctl's.
call() { hyctl call "$@" >"$reply"; }
jget() { python3 "$here/json_get.py" "$reply" "$@"; }
# A file of /sys/class/net/IFNAME, or null when the kernel gives no reading.
sysfs() { cat "/sys/class/net/$1/$2" 2>/dev/null || echo null; }
# init_script NAME ACTION: the exit status of the daemon's init script.
init_script() {
  local name=$1
  shift
  "/etc/init.d/$name" "$@" >/dev/null
  echo $?
}

# --- start-up -------------------------------------------------------------------

# started NAME SERVICE: init's start succeeded and left the daemon detached
# (its own session, adopted by init) under the PID in its file, on the bus.
started() {
  local name=$1 service=$2 pid fields
  want "start status" "$(cat "$records/start.$name")" 0
  want "status" "$(init_script "$name" status)" 0
  pid=$(cat "$run/$name.pid") || exit 1
  want "program of pid $pid" "$(readlink "/proc/$pid/exe")" "/usr/sbin/$name"
  # The fields after the name in parentheses, which may hold blanks: the
  # state, the parent, the process group, the session.
  fields=$(cat "/proc/$pid/stat") || exit 1
  set -- ${fields##*) }
  want "parent of pid $pid" "$2" 1
  want "session of pid $pid" "$4" "$pid"
  hyctl list | grep -qx "$service" || fail "$service is not on the bus"
}

ferryd_started() {
  started ferryd ferryd
  want "start-up call of the script" "$(cat "$records/startup-calls")" "ipsec.reset_config {}"
}

folders() {
  want "bus folder owner and mode" "$(stat -c '%u %g %a' "$bus")" "0 0 755"
  [ -d "$run" ] && [ -d /var/log/network ] || fail "no $run or /var/log/network"
}

start_again() {
  local pid
  pid=$(cat "$run/tavro_wmd.pid")
  want "start while running" "$(init_script tavro_wmd start)" 0
  want "pid" "$(cat "$run/tavro_wmd.pid")" "$pid"
}

# --- tavro_wmd ------------------------------------------------------------------

help_text() {
  call TavroWmd help || fail "hyctl status $?"
  grep -q "Add_monitor_iface" "$reply" && grep -q "Rglink_Ping_Test" "$reply" \
    || fail "help text: $(head -c 200 "$reply")"
}

# The pool that the WAN information file made at start, with the stand-in's
# readings of the real kernel's interfaces.
pool_at_start() {
  call TavroWmd Show_monitor_iface '{}' || fail "hyctl status $?"
  want "pool" "$(jget 'data.IFACE.*' error)" "br-wan2 eth1 0"
  want "eth1 gateway, bandwidth" "$(jget data.IFACE.eth1.gateway data.IFACE.eth1.bandwidth)" \
    "192.0.2.1 100000"
}

kernel_figures() {
  local figure
  # One ARP request out of eth1; nobody answers.
  arping -c 1 -w 1 -I eth1 192.0.2.1 >/dev/null 2>&1
  [ "$(sysfs eth1 statistics/tx_packets)" -ge 1 ] || fail "no frame left eth1"
  call TavroWmd Show_monitor_iface '{"ifname": "eth1"}' || fail "hyctl status $?"
  want "eth1 operstate" "$(jget data.IFACE.eth1.operstate)" up
  want "eth1 carrier" "$(jget data.IFACE.eth1.carrier)" 1
  for figure in rx_bytes tx_bytes rx_packets tx_packets; do
    want "eth1 $figure" "$(jget "data.IFACE.eth1.$figure")" "$(sysfs eth1 "statistics/$figure")"
  done
  # The bridge is found by its one port, its slave.
  call TavroWmd Show_monitor_iface '{"ifname": "wan2-port"}' || fail "hyctl status $?"
  want "br-wan2 operstate" "$(jget data.IFACE.br-wan2.operstate)" "$(sysfs br-wan2 operstate)"
  want "br-wan2 tx_bytes" "$(jget data.IFACE.br-wan2.tx_bytes)" "$(sysfs br-wan2 statistics/tx_bytes)"
}

add_show_delete() {
  call TavroWmd Add_monitor_iface '{"ifname": "eth2", "gateway": "192.0.2.2", "bandwidth": 100000}'
  want "add eth2" "$(jget data.result error)" "Success. 0"
  call TavroWmd Show_monitor_iface '{"ifname": "eth2"}'
  want "eth2 gateway, bandwidth" "$(jget data.IFACE.eth2.gateway data.IFACE.eth2.bandwidth)" \
    "192.0.2.2 100000"
  # Up, but its peer is down.
  want "eth2 carrier" "$(jget data.IFACE.eth2.carrier)" 0
  want "eth2 operstate" "$(jget data.IFACE.eth2.operstate)" "$(sysfs eth2 operstate)"
  call TavroWmd Add_monitor_iface '{"ifname": "eth2", "gateway": "192.0.2.2", "bandwidth": 100000}'
  want "add eth2 again" "$(jget data.result error)" "Duplicate IFNAME. -3006"
  call TavroWmd Add_monitor_iface '{"ifname": "eth9", "gateway": "192.0.2.9", "bandwidth": 1000}'
  want "add a missing interface" "$(jget data.result error)" "Failed -19"
  call TavroWmd Del_monitor_iface '{"ifname": "eth2"}'
  want "delete eth2" "$(jget data.result error)" "Success. 0"
  call TavroWmd Show_monitor_iface '{"ifname": "eth2"}'
  want "show eth2 after delete" "$(jget data.IFACE data.result error)" "<absent> <absent> <absent>"
}

reload() {
  call TavroWmd Reload_monitor_iface "{\"path\": \"$here/reload_info.json\"}"
  want "reload from a file" "$(jget data.result error)" "Success. 0"
  call TavroWmd Show_monitor_iface '{}'
  want "pool" "$(jget 'data.IFACE.*')" "eth1 eth2"
  # An empty path: the device's own file.
  call TavroWmd Reload_monitor_iface '{"path": ""}'
  want "reload of the device's file" "$(jget data.result error)" "Success. 0"
  call TavroWmd Show_monitor_iface '{}'
  want "pool" "$(jget 'data.IFACE.*')" "br-wan2 eth1"
}

# --- ferryd ---------------------------------------------------------------------

# Method and body reach the script as two arguments, byte for byte: blanks,
# quotes, $, backquotes, backslashes, a line feed, UTF-8 and a byte that is
# not UTF-8. Only the body's trailing line feeds would be cut.
ferryd_arguments() {
  local method='a.b;$(id) *'
  printf '{"text": "two  blanks, \047single\047 \\"double\\" $HOME; `id` \\\\ \\t \303\274 \377",\n "list": [1, -2.5e3, null, true]}' \
    >"$records/body"
  { printf 'method=%s\nbody=' "$method"; cat "$records/body"; } >"$records/expected"
  hyctl call ferryd "$method" - <"$records/body" >"$reply" || fail "hyctl status $?"
  cmp "$reply" "$records/expected" || fail "reply: $(od -c "$reply" | head -n 4)"
}

ferryd_not_json() {
  call ferryd echo '{"a": ' || fail "hyctl status $?"
  printf 'Json parse failed.' >"$records/expected"
  cmp "$reply" "$records/expected" || fail "reply: $(cat "$reply")"
}

ipsec_rotation() {
  local log=/var/log/network/ipsec.log tenths=0
  [ -f "$log" ] || fail "$log missing"
  # 6 MiB in 96 writes: past the 5 MiB limit while the watcher looks.
  dd if=/dev/zero bs=65536 count=96 2>/dev/null >>"$log"
  until [ -f "$log.1.gz" ] && [ "$(stat -c %s "$log")" -lt 5242880 ]; do
    [ "$tenths" -lt 300 ] || fail "not rotated in 30 s: $(ls -l /var/log/network)"
    sleep 0.1
    tenths=$((tenths + 1))
  done
  grep -q "reaches 5242880, do rotating. Ret: 0" /var/log/network/ferryd.log \
    || fail "no rotation record in ferryd.log"
}

# --- init scripts ---------------------------------------------------------------

restart() {
  local old new
  old=$(cat "$run/tavro_wmd.pid")
  want "restart" "$(init_script tavro_wmd restart)" 0
  new=$(cat "$run/tavro_wmd.pid")
  [ "$new" != "$old" ] || fail "same pid $new after restart"
  ended "$old" || fail "old pid $old still runs"
  hyctl list | grep -qx TavroWmd || fail "TavroWmd is not on the bus"
}

# stopped NAME SERVICE: a stop ends the process and leaves neither PID file
# nor socket; status then says "not running" and a second stop succeeds.
stopped() {
  local name=$1 service=$2 pid
  pid=$(cat "$run/$name.pid")
  want "stop" "$(init_script "$name" stop)" 0
  ended "$pid" || fail "pid $pid still runs"
  [ ! -e "$run/$name.pid" ] || fail "$run/$name.pid is left"
  [ ! -e "$bus/$service" ] || fail "socket $bus/$service is left"
  want "status after stop" "$(init_script "$name" status)" 3
  want "second stop" "$(init_script "$name" stop)" 0
}

tavro_wmd_stopped() {
  stopped tavro_wmd TavroWmd
  tail -n 1 /var/log/network/tavro_wmd.log | grep -q "===== Tavro_WMD STOP =====" \
    || fail "last log line: $(tail -n 1 /var/log/network/tavro_wmd.log)"
}

# A PID file left behind names a process that has ended, or one that is not
# the daemon (here init itself): status says so, and start still starts.
stale_pid_files() {
  local dead
  sh -c 'exit 0' &
  dead=$!
  wait "$dead"
  echo "$dead" >"$run/ferryd.pid"
  printf 1 >"$run/tavro_wmd.pid"
  want "ferryd status, stale file" "$(init_script ferryd status)" 1
  want "tavro_wmd status, file names init" "$(init_script tavro_wmd status)" 1
  want "ferryd start" "$(init_script ferryd start)" 0
  want "tavro_wmd start" "$(init_script tavro_wmd start)" 0
  want "ferryd status" "$(init_script ferryd status)" 0
  want "tavro_wmd status" "$(init_script tavro_wmd status)" 0
  want "ferryd stop" "$(init_script ferryd stop)" 0
  want "tavro_wmd stop" "$(init_script tavro_wmd stop)" 0
  [ ! -e "$run/ferryd.pid" ] && [ ! -e "$run/tavro_wmd.pid" ] || fail "PID files left: $(ls "$run")"
}

# A body nested 1001 levels deep, or 1 MiB of nested arrays, must end
# neither daemon. Last, so that a daemon it ends spoils no other check.
hostile_body() {
  local body wmd ferryd nested=$records/nested.json
  want "ferryd start" "$(init_script ferryd start)" 0
  want "tavro_wmd start" "$(init_script tavro_wmd start)" 0
  body=$(printf '%1001s' '' | tr ' ' '[')
  wmd=$(cat "$run/tavro_wmd.pid")
  ferryd=$(cat "$run/ferryd.pid")
  call TavroWmd Add_monitor_iface "$body"
  call ferryd echo "$body"
  # 1 MiB of arrays nested 997 deep: a tree past the bound, refused before
  # it is built; for ferryd, a text longer than one argument.
  python3 "$here/nested_body.py" 1048576 >"$nested" || fail "cannot make the nested body"
  hyctl call TavroWmd Add_monitor_iface - <"$nested" >"$reply" || fail "hyctl status $?"
  want "nested body, tavro_wmd" "$(jget data.result error)" "Json parse failed. -3019"
  hyctl call ferryd echo - <"$nested" >"$reply" || fail "hyctl status $?"
  [ ! -s "$reply" ] || fail "nested body, ferryd: got '$(head -c 100 "$reply")', want nothing"
  call TavroWmd help || fail "TavroWmd no longer answers (hyctl status $?)"
  call ferryd echo '{}' || fail "ferryd no longer answers (hyctl status $?)"
  ! ended "$wmd" || fail "tavro_wmd (pid $wmd) ended"
  ! ended "$ferryd" || fail "ferryd (pid $ferryd) ended"
}

usage() {
  want "unknown action" "$(init_script ferryd bogus 2>/dev/null)" 2
  want "reload" "$(init_script tavro_wmd reload)" 3
}

check start_ferryd ferryd_started
check start_tavro_wmd started tavro_wmd TavroWmd
check folders folders
check start_again start_again
check help help_text
check pool_at_start pool_at_start
check kernel_figures kernel_figures
check add_show_delete add_show_delete
check reload reload
check ferryd_arguments ferryd_arguments
check ferryd_not_json ferryd_not_json
check ipsec_rotation ipsec_rotation
check restart restart
check stop_tavro_wmd tavro_wmd_stopped
check stop_ferryd stopped ferryd ferryd
check stale_pid_files stale_pid_files
check usage usage
check hostile_body hostile_body
