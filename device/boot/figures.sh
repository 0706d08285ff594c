#!/bin/sh
# Figures of the booted device, after the checks: each daemon's resident
# memory and PSS idle (just started through its init script), after its
# first 100 requests and after 1000; what one and four 1 MiB bodies of
# nested arrays sent at once cost it (the peak of its resident memory above
# what it was before them, and what is left 2 s after they are answered);
# and the installed size of each overlay (the files its manifest lists, as
# they are on the device). Each is a line "BOOT-TEST FIGURE <name> <kB>";
# tools/boot-test prints them with their targets. The marker "figures"
# says whether every figure could be taken. No timings: an emulated time is
# no figure of the device.
#
# The first requests touch library code and thread stacks for the first
# time, which the resident figure counts once; what grows after them grows
# with the requests. Growth is read from the anonymous memory (heap,
# stacks): a late first touch of library code can map up to 64 kB of file
# pages at once (the kernel's fault-around), which is no leak.
PATH=/usr/sbin:/usr/bin:/sbin:/bin:/usr/libexec/busybox
here=/usr/lib/boot-test
run=/var/run/network
taken=/run/boot-test/figures
nested=/run/boot-test/nested.json
MARK=BOOT-TEST
. "$here/check-lib.sh"

# Kept aside, as check keeps only the end of what a check prints.
figure() { echo "$MARK FIGURE $1 $2" >>"$taken"; }

# memory WHEN: resident memory, PSS and anonymous memory of each daemon,
# in kB, from smaps_rollup: the resident count of /proc/PID/status is only
# synced now and then.
memory() {
  local when=$1 name pid field value
  for name in ferryd tavro_wmd; do
    pid=$(cat "$run/$name.pid") || exit 1
    for field in Rss Pss Anonymous; do
      value=$(awk -v f="$field:" '$1 == f {print $2}' "/proc/$pid/smaps_rollup")
      [ -n "$value" ] || fail "no $field for $name (pid $pid)"
      figure "$name.$field.$when" "$value"
    done
  done
}

# requests_to SERVICE METHOD FROM TO: requests number FROM to TO-1; one
# that is not answered fails the figures.
requests_to() {
  local service=$1 method=$2 i=$3
  while [ "$i" -lt "$4" ]; do
    hyctl call "$service" "$method" "{\"n\": $i}" >/dev/null || fail "request $i to $service failed"
    i=$((i + 1))
  done
}

# status_kib PID FIELD: a field of /proc/PID/status (VmRSS, VmHWM), in kB:
# the peak and the resident memory from the same counters.
status_kib() {
  awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"
}

# bodies NAME SERVICE METHOD COUNT: COUNT callers at once each send the
# nested body to the daemon; its peak growth of resident memory meanwhile
# and its resident memory 2 s after the last answer, both above what it was
# before them.
bodies() {
  local name=$1 service=$2 method=$3 count=$4 pid before i
  pid=$(cat "$run/$name.pid") || exit 1
  before=$(status_kib "$pid" VmRSS)
  [ -n "$before" ] || fail "no VmRSS for $name (pid $pid)"
  echo 5 >"/proc/$pid/clear_refs" || fail "cannot reset the peak of $name"
  i=0
  while [ "$i" -lt "$count" ]; do
    hyctl call "$service" "$method" - <"$nested" >/dev/null &
    i=$((i + 1))
  done
  wait
  figure "$name.bodies$count.peak" $(($(status_kib "$pid" VmHWM) - before))
  sleep 2
  figure "$name.bodies$count.after" $(($(status_kib "$pid" VmRSS) - before))
}

# installed NAME: the size of the files of the overlay's manifest, as the
# device holds them.
installed() {
  local total=0 path size sum bytes
  while read -r path size sum; do
    case $path in /*) ;; *) continue ;; esac
    bytes=$(stat -c %s "$path") || fail "$path of $1 is not on the device"
    total=$((total + bytes))
  done <"$here/$1.manifest"
  figure "$1.installed" $(((total + 1023) / 1024))
}

figures() {
  local name
  for name in ferryd tavro_wmd; do
    "/etc/init.d/$name" stop >/dev/null
  done
  # ferryd runs its management script once per request; for these 1000 a
  # script that answers at once stands in for it, as python's start alone
  # takes a third of a second under emulation. ferryd finds it on its PATH.
  PATH=$here/quick:$PATH /etc/init.d/ferryd start >/dev/null || fail "ferryd did not start"
  /etc/init.d/tavro_wmd start >/dev/null || fail "tavro_wmd did not start"
  memory idle
  requests_to ferryd echo 0 100
  requests_to TavroWmd Show_monitor_iface 0 100
  memory warm
  requests_to ferryd echo 100 1000
  requests_to TavroWmd Show_monitor_iface 100 1000
  memory after
  python3 "$here/nested_body.py" 1048576 >"$nested" || fail "cannot make the nested body"
  for count in 1 4; do
    bodies ferryd ferryd echo "$count"
    bodies tavro_wmd TavroWmd Add_monitor_iface "$count"
  done
  installed device-daemons
  installed device-standalone
}

: >"$taken"
check figures figures
cat "$taken"
