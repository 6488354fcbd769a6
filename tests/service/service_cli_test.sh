#!/usr/bin/env bash
# epsx service start|status|stop: refused in a runtime folder others may
# enter; started once; used by convert (the same bytes as without it) unless
# --no-service or KV_RENDER_SERVICE=off; stopped with nothing left behind.
#   service_cli_test.sh EPSX SAMPLES
set -uo pipefail
epsx=$1 samples=$2
work=$(mktemp -d)
service_pid=
cleanup() {
  [[ -n $service_pid ]] && kill "$service_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
unset KV_RENDER_SERVICE
export XDG_RUNTIME_DIR=$work/run TMPDIR=$work/tmp
mkdir -p "$XDG_RUNTIME_DIR" "$TMPDIR" "$work/out"

chmod 0755 "$XDG_RUNTIME_DIR"
"$epsx" service start >"$work/said" 2>&1 && fail "started in a folder others may enter"
grep -q "mode 0700" "$work/said" || fail "no reason given: $(cat "$work/said")"
chmod 0700 "$XDG_RUNTIME_DIR"
"$epsx" service status >/dev/null; [[ $? == 3 ]] || fail "status of no service is not 3"

"$epsx" service start --idle 60 >"$work/said" 2>&1 || fail "start: $(cat "$work/said")"
grep -q "ends after 60 s" "$work/said" || fail "start says: $(cat "$work/said")"
service_pid=$("$epsx" service status | sed -n 's/^running: pid \([0-9]*\),.*/\1/p')
[[ -n $service_pid ]] || fail "status names no process"
"$epsx" service start | grep -q "running already" || fail "a second start is not told"

served_jobs() { "$epsx" service status | sed -n 's/^jobs: \([0-9]*\) done.*/\1/p'; }
# A run that had its whole page ends before the service has counted its job.
settled_jobs() {
  local n
  for _ in $(seq 50); do
    n=$(served_jobs)
    [[ $n == "$1" ]] && break
    sleep 0.05
  done
  echo "$n"
}
for i in 1 2 3; do "$epsx" convert --force "$samples/drawing.eps" "$work/out/served.ppm" || fail "convert $i"; done
[[ $(settled_jobs 3) == 3 ]] || fail "convert did not use the service: $(served_jobs) jobs"
"$epsx" convert --no-service "$samples/drawing.eps" "$work/out/own.ppm" || fail "convert --no-service"
KV_RENDER_SERVICE=off "$epsx" convert "$samples/drawing.eps" "$work/out/off.ppm" || fail "convert, service off"
sleep 0.2
[[ $(served_jobs) == 3 ]] || fail "--no-service or KV_RENDER_SERVICE=off used the service"
cmp "$work/out/served.ppm" "$work/out/own.ppm" || fail "the service's page differs"
cmp "$work/out/off.ppm" "$work/out/own.ppm" || fail "pages differ"

renderers=$(pgrep -P "$service_pid" -d ' ')
[[ -n $renderers ]] || fail "the service keeps no renderer"
"$epsx" service stop | grep -q "service stopped" || fail "stop"
"$epsx" service status >/dev/null; [[ $? == 3 ]] || fail "still running after stop"
for p in $service_pid $renderers; do
  for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$p" 2>/dev/null && fail "process $p outlived the service"
done
service_pid=
[[ -e $XDG_RUNTIME_DIR/kvkrnx-renderer.sock ]] && fail "the socket is left"
[[ -z $(ls -A "$TMPDIR") ]] || fail "left in TMPDIR: $(ls -A "$TMPDIR")"
"$epsx" service stop | grep -q "not running" || fail "stop of no service"
echo "ok"
