# Shared by the bench run scripts that measure a proxy against HAProxy, both
# in front of one nginx backend on loopback. Sourced after common.sh.
#
# A run names each way to the backend a path ("haproxy", "direct", the
# proxy under test, a second build of it). PATHS lists them, the first one
# being the reference that every round starts with; PORT[path] is where
# the path listens and PROXY_PID[path] the process that serves it.
# Figures go to $RESULTS as lines "<workload> <path> <figure>", read back
# by the run's report.
# shellcheck shell=bash

declare -A PORT=() PROXY_PID=()
PATHS=()
DURATION=${DURATION:-10}
THREADS=${THREADS:-2}
CONNS=${CONNS:-50}
SYSCALL_SECONDS=${SYSCALL_SECONDS:-3}
BIG_BYTES=100000000
IP=127.0.0.1

# Makes the work folder WORK (open to nginx's worker) and arranges that on
# exit every process in PIDS is stopped and WORK and the paths given here
# are removed.
bench_workdir() {
    WORK=$(mktemp -d)
    chmod 755 "$WORK"
    PIDS=()
    BENCH_REMOVE=("$@" "$WORK")
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM
}
bench_cleanup() {
    local p
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "${BENCH_REMOVE[@]}"
}

# The program that the variable named VAR gives; when VAR is empty, TARGET
# of the release preset, built first. VAR is set to its absolute path.
bench_program() {
    local var=$1 target=$2
    if [ -z "${!var:-}" ]; then
        cmake --preset release >/dev/null
        cmake --build --preset release -j "$(tarn_jobs)" --target "$target" >/dev/null
        printf -v "$var" '%s' "build/release/bin/$target"
    fi
    printf -v "$var" '%s' "$(realpath "${!var}")"
}

# The cores of the backend, the proxy under test and the load generators.
# With 4 or more cores nginx is pinned to core 0, the proxy to core 1 and
# the load generators to cores 2-3; with 2 or 3 cores nginx and the proxies
# share core 0 and the load generators get core 1. CPU_BACKEND, CPU_PROXY
# and CPU_LOAD override the layout.
bench_pick_cores() {
    local cores
    cores=$(nproc)
    if [ "$cores" -ge 4 ]; then
        CPU_BACKEND=${CPU_BACKEND:-0} CPU_PROXY=${CPU_PROXY:-1} CPU_LOAD=${CPU_LOAD:-2,3}
    elif [ "$cores" -ge 2 ]; then
        CPU_BACKEND=${CPU_BACKEND:-0} CPU_PROXY=${CPU_PROXY:-0} CPU_LOAD=${CPU_LOAD:-1}
    else
        CPU_BACKEND=${CPU_BACKEND:-0} CPU_PROXY=${CPU_PROXY:-0} CPU_LOAD=${CPU_LOAD:-0}
    fi
}

# Prints three free loopback ports: backend, HAProxy, the proxy under test.
bench_free_ports() {
    python3 - <<'PY'
import socket
socks = [socket.socket() for _ in range(3)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in socks))
PY
}

# Waits until URL (http or https; certificates are not checked) answers
# 200, or fails when PID is gone or 10 s have passed.
bench_wait_url() {
    local url=$1 pid=$2 i
    for i in $(seq 100); do
        curl -skf -o /dev/null "$url" && return 0
        kill -0 "$pid" 2>/dev/null || { echo "process $pid exited early" >&2; return 1; }
        sleep 0.1
    done
    echo "no answer from $url" >&2
    return 1
}

# Starts the nginx backend on $IP:$PORT_BACKEND, one worker on
# $CPU_BACKEND, serving $WORK/www: small.html (128 bytes) and big.bin
# ($BIG_BYTES random bytes). Sets NGINX_PID and adds it to PIDS.
bench_start_backend() {
    mkdir -p "$WORK/www" "$WORK/nginx/body"
    python3 -c 'import sys; sys.stdout.write("x" * 127 + "\n")' >"$WORK/www/small.html"
    head -c "$BIG_BYTES" /dev/urandom >"$WORK/www/big.bin"
    chmod -R a+rX "$WORK/www"
    cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes 1;
worker_rlimit_nofile 20000;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 16384; }
http {
    access_log off;
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 300s;
    keepalive_requests 100000000;
    client_body_temp_path $WORK/nginx/body;
    server {
        listen $IP:$PORT_BACKEND backlog=4096;
        root $WORK/www;
    }
}
EOF
    taskset -c "$CPU_BACKEND" nginx -p "$WORK/nginx" -e "$WORK/nginx/error.log" \
        -c "$WORK/nginx/nginx.conf" &
    NGINX_PID=$!
    PIDS+=("$NGINX_PID")
}

# Starts HAProxy, one thread on $CPU_PROXY, relaying TCP from
# $IP:$PORT_HAPROXY to the backend; the arguments are added to its bind
# line (e.g. "ssl crt <pem>"). Sets HAPROXY_PID and adds it to PIDS.
bench_start_haproxy() {
    cat >"$WORK/haproxy.cfg" <<EOF
global
    nbthread 1
    maxconn ${HAPROXY_MAXCONN:-8000}
defaults
    mode tcp
    maxconn ${HAPROXY_MAXCONN:-8000}
    timeout connect 10s
    timeout client 300s
    timeout server 300s
listen relay
    bind $IP:$PORT_HAPROXY${*:+ $*}
    server backend $IP:$PORT_BACKEND
EOF
    taskset -c "$CPU_PROXY" haproxy -db -f "$WORK/haproxy.cfg" >"$WORK/haproxy.log" 2>&1 &
    HAPROXY_PID=$!
    PIDS+=("$HAPROXY_PID")
    PORT[haproxy]=$PORT_HAPROXY PROXY_PID[haproxy]=$HAPROXY_PID
}

# Starts the proxy under test as path NAME on $CPU_PROXY, listening on
# $IP:${PORT[NAME]} (given to it as a last "-l" option): "bench_start_proxy
# NAME SCHEME COMMAND...". Its output goes to $WORK/NAME.log; waits until
# it answers over SCHEME (http or https). Sets PROXY_PID[NAME].
bench_start_proxy() {
    local name=$1 scheme=$2
    shift 2
    taskset -c "$CPU_PROXY" "$@" -l "$IP:${PORT[$name]}" >"$WORK/$name.log" 2>&1 &
    PROXY_PID[$name]=$!
    PIDS+=("$!")
    bench_wait_url "$scheme://$IP:${PORT[$name]}/small.html" "${PROXY_PID[$name]}"
}

# A second build of the proxy under test, measured as path NAME beside the
# first in the same rounds (an A/B of two builds): as bench_start_proxy,
# on a port taken while the others listen, so that it is none of theirs.
bench_start_b() {
    local name=$1
    PORT[$name]=$(bench_free_ports | awk '{ print $3 }')
    bench_start_proxy "$@"
    PATHS+=("$name")
    tarn_log "$name :${PORT[$name]} ($3)"
}

# Checks that every path serves the same bytes over SCHEME: the small page
# and the big file. Exits when one does not.
bench_check_same_bytes() {
    local scheme=$1 p f
    for p in "${PATHS[@]}"; do
        for f in small.html big.bin; do
            curl -skf "$scheme://$IP:${PORT[$p]}/$f" | cmp -s - "$WORK/www/$f" ||
                { echo "$p: $f differs" >&2; exit 1; }
        done
    done
}

# Runs "FUNC PATH..." ROUNDS times, each round with the paths in its order:
# as PATHS in odd rounds; in even ones the reference first, then the others
# reversed. The proxies take turns at going first, so that none always
# meets the machine in the state another one left.
bench_rounds() {
    local fn=$1 r order
    for r in $(seq "$ROUNDS"); do
        tarn_log "round $r of $ROUNDS"
        order=("${PATHS[@]}")
        [ $((r % 2)) -eq 1 ] || mapfile -t order < <(printf '%s\n' "${PATHS[0]}"; printf '%s\n' "${PATHS[@]:1}" | tac)
        "$fn" "${order[@]}"
    done
}

# Runs wrk on the small page of PATH over SCHEME: "bench_wrk WORKLOAD PATH
# SCHEME SECONDS [wrk options]". Leaves wrk's report in WRK_OUT. Unless the
# workload is "warmup", appends "<workload> <path> <requests/s>" to
# $RESULTS and notes the socket errors and bad statuses wrk saw in
# $WORK/errors.
bench_wrk() {
    local workload=$1 path=$2 scheme=$3 seconds=$4 errors
    shift 4
    WRK_OUT=$(taskset -c "$CPU_LOAD" wrk -t"$THREADS" -c"$CONNS" -d"${seconds}s" "$@" \
        "$scheme://$IP:${PORT[$path]}/small.html")
    [ "$workload" != warmup ] || return 0
    echo "$workload $path $(awk '/^Requests\/sec:/ { print $2 }' <<<"$WRK_OUT")" >>"$RESULTS"
    errors=$(grep -E 'Socket errors|Non-2xx' <<<"$WRK_OUT" || true)
    [ -z "$errors" ] || echo "wrk $workload $path:${errors//$'\n'/;}" >>"$WORK/errors"
}

# Downloads the big file once through PATH over SCHEME with curl; appends
# "download <path> <MB/s>" (10^6 bytes) to $RESULTS. Exits on a short one.
bench_download() {
    local path=$1 scheme=$2 out
    out=$(taskset -c "$CPU_LOAD" curl -skf -o /dev/null -w '%{speed_download} %{size_download}' \
        "$scheme://$IP:${PORT[$path]}/big.bin")
    [ "${out#* }" = "$BIG_BYTES" ] || { echo "$path: short download ($out)" >&2; exit 1; }
    echo "download $path $(awk '{ printf "%.1f", $1 / 1e6 }' <<<"$out")" >>"$RESULTS"
}

# Runs the command after "--" while strace counts the system calls of the
# process pid and its threads into the file out.
bench_strace() {
    local pid=$1 out=$2 tracer i
    shift 3
    strace -c -f -q -p "$pid" -o "$out" &
    tracer=$!
    # strace has attached once the process shows a tracer.
    for i in $(seq 100); do
        [ "$(awk '/^TracerPid:/ { print $2 }' "/proc/$pid/status")" = 0 ] || break
        sleep 0.05
    done
    "$@"
    kill -INT "$tracer"
    wait "$tracer" 2>/dev/null || true
}

# From strace's table in the file out, per unit of divisor, with digits
# decimals (2): "<all calls> <call>=<count>,...".
bench_strace_per() {
    awk -v n="$2" -v fmt="%.${3:-2}f" '
        NR > 2 && $1 !~ /^-/ && $NF != "total" {
            c = ($4 ~ /^[0-9]+$/) ? $4 : 0; if (c) top = top sprintf("%s=" fmt ",", $NF, c / n) }
        $NF == "total" { total = $4 }
        END { printf fmt " %s\n", total / n, top }' "$1"
}

# Counts the system calls of PATH's proxy while wrk runs on it over SCHEME
# for SYSCALL_SECONDS: "bench_count_wrk_calls WORKLOAD PATH SCHEME [wrk
# options]"; appends "syscalls <workload> <path> <calls per request> <top
# calls>" to $RESULTS.
bench_count_wrk_calls() {
    local workload=$1 path=$2 scheme=$3 requests
    shift 3
    bench_strace "${PROXY_PID[$path]}" "$WORK/strace.out" -- taskset -c "$CPU_LOAD" wrk -t"$THREADS" \
        -c"$CONNS" -d"${SYSCALL_SECONDS}s" "$@" "$scheme://$IP:${PORT[$path]}/small.html" >"$WORK/wrk.out"
    requests=$(awk '/requests in/ { print $1 }' "$WORK/wrk.out")
    echo "syscalls $workload $path $(bench_strace_per "$WORK/strace.out" "$requests")" >>"$RESULTS"
}

# The same while curl downloads the big file once: appends "syscalls
# download <path> <calls per MB> <top calls per MB>".
bench_count_download_calls() {
    local path=$1 scheme=$2
    bench_strace "${PROXY_PID[$path]}" "$WORK/strace.out" -- taskset -c "$CPU_LOAD" curl -skf -o /dev/null \
        "$scheme://$IP:${PORT[$path]}/big.bin"
    echo "syscalls download $path $(bench_strace_per "$WORK/strace.out" "$((BIG_BYTES / 1000000))")" >>"$RESULTS"
}

# Exits when the process of a path other than the reference ended during
# the run, and shows the errors that wrk noted.
bench_check_alive() {
    local p
    for p in "${PATHS[@]:1}"; do
        [ -z "${PROXY_PID[$p]:-}" ] || kill -0 "${PROXY_PID[$p]}" 2>/dev/null ||
            { echo "$p exited during the run" >&2; exit 1; }
    done
    [ ! -s "$WORK/errors" ] || cat "$WORK/errors"
}
