#!/usr/bin/env bash
# Compares the document server with nginx on this machine: both serve the same
# directory on loopback ports, driven by wrk with the same threads and
# connections, first with random 4 KiB files, then with one large file.
# Prints requests/s and transfer rate for both, the ratios, and the load
# average before and after (the machine may be shared).
#
# Each server is measured ROUNDS times (default 3), the two taking turns, and
# the best round of each is reported: on a shared machine the other load
# only ever makes a round slower.
#
# Usage: bench/docserver/compare_nginx.sh [SECONDS] [CONNECTIONS] [THREADS]
# Builds docserver_bench_server in build-bench/ (Release). nginx and wrk are
# Debian packages installed here when missing; nginx only ever runs from a
# temporary configuration on a loopback port.
set -euo pipefail
cd "$(dirname "$0")/../.."
secs=${1:-10}
conns=${2:-32}
threads=${3:-2}
server_threads=$(nproc)
rounds=${ROUNDS:-3}

if ! command -v wrk >/dev/null || ! [ -x /usr/sbin/nginx ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  # Keep the package's own service (port 80) from starting during the install.
  guard=""
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    guard=1
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nginx wrk
  [ -z "$guard" ] || $SUDO rm -f /usr/sbin/policy-rc.d
fi

cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELA_TESTS=OFF -DVELA_BENCH=ON >/dev/null
nice ninja -C build-bench -j2 docserver_bench_server >/dev/null

work=$(mktemp -d)
chmod 755 "$work"  # nginx workers run as an unprivileged user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

root=$work/root
mkdir -p "$root/small" "$work/nginx"
for i in $(seq 0 99); do head -c 4096 /dev/urandom >"$root/small/f$i.bin"; done
head -c $((16 * 1024 * 1024)) /dev/urandom >"$root/large.bin"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
vela_port=$(free_port)
nginx_port=$(free_port)

cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $server_threads;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $root;
    location / { autoindex on; add_header Content-Disposition attachment; }
  }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)
build-bench/bench/docserver/docserver_bench_server "$root" "$vela_port" "$server_threads" 2>/dev/null &
pids+=($!)

wait_port() {
  for _ in $(seq 100); do
    curl -fs -o /dev/null "http://127.0.0.1:$1/small/f0.bin" && return 0
    sleep 0.1
  done
  echo "compare_nginx: nothing answers on port $1" >&2
  exit 1
}
wait_port "$vela_port"
wait_port "$nginx_port"

cat >"$work/small.lua" <<'LUA'
request = function()
  return wrk.format("GET", "/small/f" .. math.random(0, 99) .. ".bin")
end
LUA

# run NAME PORT [wrk arguments...]: prints "requests/s transfer/s"
run() {
  local port=$1
  shift
  local out
  out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$@" "http://127.0.0.1:$port" 2>&1)
  local rps tps
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  tps=$(awk '/^Transfer\/sec:/ {print $2}' <<<"$out")
  echo "$rps $tps"
}
to_mb() {  # wrk's "123.45MB" / "1.2GB" / "900KB" as MB
  awk -v v="$1" 'BEGIN { n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "GB") n *= 1024; else if (u == "KB") n /= 1024; else if (u == "B") n /= 1048576; printf "%.1f", n }'
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)  (cores: $(nproc))"
echo "wrk: ${threads} threads, ${conns} connections, ${secs}s per run, best of ${rounds}; servers: ${server_threads} threads/workers"
printf '%-22s %14s %14s %14s %14s %8s %8s\n' case vela_req/s nginx_req/s vela_MB/s nginx_MB/s req_ratio MB_ratio
best() {  # best() CURRENT_RPS CURRENT_TPS NEW_RPS NEW_TPS: the pair with more requests/s
  awk -v a="$1" -v b="$3" -v at="$2" -v bt="$4" 'BEGIN { if (b + 0 > a + 0) print b, bt; else print a, at }'
}
for case in small large; do
  v_rps=0 v_tps=0B n_rps=0 n_tps=0B
  for _ in $(seq "$rounds"); do
    if [ "$case" = small ]; then
      read -r r t < <(run "$vela_port" -s "$work/small.lua")
      read -r v_rps v_tps < <(best "$v_rps" "$v_tps" "$r" "$t")
      read -r r t < <(run "$nginx_port" -s "$work/small.lua")
      read -r n_rps n_tps < <(best "$n_rps" "$n_tps" "$r" "$t")
    else
      read -r r t < <(run "$vela_port/large.bin")
      read -r v_rps v_tps < <(best "$v_rps" "$v_tps" "$r" "$t")
      read -r r t < <(run "$nginx_port/large.bin")
      read -r n_rps n_tps < <(best "$n_rps" "$n_tps" "$r" "$t")
    fi
  done
  v_mb=$(to_mb "$v_tps")
  n_mb=$(to_mb "$n_tps")
  printf '%-22s %14s %14s %14s %14s %8.2f %8.2f\n' \
    "$([ "$case" = small ] && echo '4 KiB files (100)' || echo "16 MiB file")" \
    "$v_rps" "$n_rps" "$v_mb" "$n_mb" \
    "$(awk -v a="$v_rps" -v b="$n_rps" 'BEGIN { print (b > 0 ? a / b : 0) }')" \
    "$(awk -v a="$v_mb" -v b="$n_mb" 'BEGIN { print (b > 0 ? a / b : 0) }')"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
