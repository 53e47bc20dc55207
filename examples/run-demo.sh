#!/usr/bin/env bash
# Runs the example host against the simulated vehicle:
#   bash examples/run-demo.sh BUILD_DIR
# The host starts with a default configuration (one Generic driver on loopback, automatic
# pairing on); the vehicle advertises itself on 127.0.0.2, the host pairs with it and connects.
# The demo prints what the host prints, asks for the paired and connected lists, and quits.
# As root it runs in a network namespace of its own, so it binds no port of the machine.
set -euo pipefail

build_dir=${1:?usage: run-demo.sh BUILD_DIR}
root=$(cd "$(dirname "$0")/.." && pwd)
host=$(cd "$build_dir" && pwd)/examples/ostrel-host
sim=$root/tests/sim/vehicle_sim.py
python=/usr/bin/python3

if [[ ! -x $host ]]; then
  echo "run-demo: $host not found; build it with: cmake --build $build_dir --target ostrel-host" >&2
  exit 1
fi

# A private network namespace with only loopback up, when we may make one.
if [[ -z ${OSTREL_DEMO_IN_NETNS:-} && $(id -u) == 0 ]] && command -v unshare >/dev/null &&
  unshare --net true 2>/dev/null; then
  exec unshare --net env OSTREL_DEMO_IN_NETNS=1 bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

work=$(mktemp -d)
sim_pid=""
host_pid=""
cleanup() {
  [[ -n $host_pid ]] && kill "$host_pid" 2>/dev/null || true
  [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/config.json" <<EOF
{
  "machine_name": "gcs-demo",
  "configuration_file": "$work/pairing-ostrel.json",
  "loglevel": "warning",
  "drivers": [
    {"type": "Generic", "name": "loopback", "ip": "lo", "autopair": true}
  ]
}
EOF

echo "== vehicle simulator veh1 on 127.0.0.2:29360"
"$python" "$sim" --name veh1 --link id=1,ip=127.0.0.2,ground=127.0.0.1,type=Generic \
  >"$work/vehicle.log" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do
  grep -q '^ready' "$work/vehicle.log" 2>/dev/null && break
  sleep 0.1
done
if ! grep -q '^ready' "$work/vehicle.log"; then
  echo "run-demo: the vehicle simulator did not start:" >&2
  cat "$work/vehicle.log" >&2
  exit 1
fi

echo "== ostrel-host $work/config.json"
mkfifo "$work/commands"
"$host" "$work/config.json" <"$work/commands" >"$work/host.log" 2>"$work/host.err" &
host_pid=$!
exec 3>"$work/commands"
tail -n +1 -f --pid="$host_pid" "$work/host.log" &

# Wait for the connection (pairing, connect request, connect response), at most 30 s.
connected=no
for _ in $(seq 300); do
  if grep -q '"event":"connected"' "$work/host.log" 2>/dev/null; then
    connected=yes
    break
  fi
  if ! kill -0 "$host_pid" 2>/dev/null; then break; fi
  sleep 0.1
done

echo paired >&3
echo connected >&3
echo drivers >&3
sleep 1
echo quit >&3
exec 3>&-
host_status=0
wait "$host_pid" || host_status=$?
host_pid=""
sleep 0.2

if [[ $connected != yes || $host_status != 0 ]] && [[ -s $work/host.err ]]; then
  echo "== host log:"
  tail -n 40 "$work/host.err"
fi
if [[ $connected != yes ]]; then
  echo "run-demo: no connection to veh1 within 30 s" >&2
  exit 1
fi
if [[ $host_status != 0 ]]; then
  echo "run-demo: ostrel-host exited with status $host_status" >&2
  exit 1
fi
echo "== connected to veh1; the host stopped cleanly"
