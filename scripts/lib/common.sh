# Shared by the scripts: installing what is missing, mounting bpffs.
# shellcheck shell=bash

TARN_TOP=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

tarn_log() { printf '\033[1m==> %s\033[0m\n' "$*"; }

# Installs, with apt-get, the Debian packages of the list that are not
# installed yet. A machine that has them all installs nothing.
tarn_install_missing() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    tarn_log "installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq || true
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The packages every build needs. Configuring a preset with its tests (the
# release and asan presets, also for the programs alone) looks for GoogleTest.
TARN_BUILD_PACKAGES=(cmake ninja-build g++ make libssl-dev libgtest-dev file pkg-config)
# What the tests use besides: the fuzzing runtime, bpftool, nm and real
# network peers.
TARN_TEST_PACKAGES=(clang libclang-rt-14-dev curl bpftool iproute2 procps openssl
                    nginx-light python3 python3-websockets iputils-ping binutils socat hping3
                    python3-scapy)

# Mounts the BPF file system at /sys/fs/bpf when it is not mounted yet.
tarn_mount_bpffs() {
    [ "$(id -u)" -eq 0 ] || return 0
    if [ "$(stat -f -c %T /sys/fs/bpf 2>/dev/null)" != "bpf_fs" ]; then
        mkdir -p /sys/fs/bpf
        mount -t bpf bpf /sys/fs/bpf || { echo "cannot mount bpffs" >&2; return 1; }
    fi
}

# True when this machine can run the privileged tests: root, and a bpf()
# call of our own that creates a map and pins it in bpffs (what the tests
# do), whatever tools happen to be installed.
tarn_can_bpf() {
    [ "$(id -u)" -eq 0 ] || return 1
    python3 - "/sys/fs/bpf/tarn_probe_$$" <<'PY'
import ctypes, os, struct, sys
NR_BPF, MAP_CREATE, OBJ_PIN, ARRAY = 321, 0, 6, 2   # x86-64
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
def bpf(cmd, attr):
    buf = ctypes.create_string_buffer(attr + bytes(128 - len(attr)), 128)
    return libc.syscall(ctypes.c_long(NR_BPF), ctypes.c_long(cmd), buf, ctypes.c_long(128))
fd = bpf(MAP_CREATE, struct.pack("=IIIII", ARRAY, 4, 4, 1, 0))
if fd < 0:
    sys.exit(1)
path = ctypes.create_string_buffer(sys.argv[1].encode())
rc = bpf(OBJ_PIN, struct.pack("=QII", ctypes.addressof(path), fd, 0))
os.close(fd)
if rc != 0:
    sys.exit(1)
os.unlink(sys.argv[1])
PY
}

tarn_jobs() { nproc 2>/dev/null || echo 2; }
