# Shared by the bench run scripts that measure a proxy against HAProxy, both
# in front of one nginx backend on loopback. Sourced after common.sh.
# shellcheck shell=bash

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
