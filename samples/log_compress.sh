#!/bin/sh
# Sample log rotation: keeps one compressed older copy and empties the log in
# place, so the writer and any watcher keep the same file.
set -eu
log=$1
[ -f "$log" ] || exit 0
gzip -c "$log" > "$log.1.gz"
: > "$log"
