#!/usr/bin/env bash
# Compiler launcher for compile_times.sh: runs the command and appends "CPU-seconds output-file" to $SSL_TIME_LOG.
out=unknown
prev=
for a in "$@"; do [ "$prev" = -o ] && out=$a; prev=$a; done
tf=$(mktemp)
/usr/bin/time -f '%U %S' -o "$tf" "$@"
rc=$?
awk -v out="$out" 'END {printf "%.2f %s\n", $1 + $2, out}' "$tf" >> "$SSL_TIME_LOG"
rm -f "$tf"
exit $rc
