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

# The packages every build needs.
TARN_BUILD_PACKAGES=(cmake ninja-build g++ make libssl-dev file pkg-config)
# What the tests use besides: the fuzzing runtime, GoogleTest, bpftool, nm and
# real network peers.
TARN_TEST_PACKAGES=(clang libclang-rt-14-dev libgtest-dev curl bpftool iproute2 procps openssl
                    nginx-light python3 iputils-ping binutils)

# Mounts the BPF file system at /sys/fs/bpf when it is not mounted yet.
tarn_mount_bpffs() {
    [ "$(id -u)" -eq 0 ] || return 0
    if [ "$(stat -f -c %T /sys/fs/bpf 2>/dev/null)" != "bpf_fs" ]; then
        mkdir -p /sys/fs/bpf
        mount -t bpf bpf /sys/fs/bpf || { echo "cannot mount bpffs" >&2; return 1; }
    fi
}

# True when this machine can run the privileged tests (root and bpf()).
tarn_can_bpf() {
    [ "$(id -u)" -eq 0 ] || return 1
    command -v bpftool >/dev/null || return 1
    local pin=/sys/fs/bpf/tarn_probe_$$
    bpftool map create "$pin" type array key 4 value 4 entries 1 name tarn_probe >/dev/null 2>&1 || return 1
    rm -f "$pin"
}

tarn_jobs() { nproc 2>/dev/null || echo 2; }
