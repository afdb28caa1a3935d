#!/usr/bin/env bash
# Developer entry: installs what is missing, builds, and runs the system or its tests.
#   ./dev.sh run    build and start vlexkernel and vlexd on one node (Ctrl-C stops)
#   ./dev.sh test   check the layers, build every configuration and run every test
#   ./dev.sh cluster N          build and run a cluster of N nodes (Ctrl-C stops)
#   ./dev.sh node I COMMAND...  run COMMAND inside node I of the running cluster
#   ./dev.sh start I            start node I of the running cluster again
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(cmake ninja-build g++ pkg-config googletest libgtest-dev libgmock-dev
          libbenchmark-dev libssl-dev libssl3 openssl libfuse3-dev fuse3 ksh libc-dev-bin
          iproute2 nftables procps binutils)

# ORVO_JOBS bounds the parallel builds and tests (default: every processor).
jobs=${ORVO_JOBS:-$(nproc)}

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# build DIR [cmake options...]
build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_tests() {
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300 "$@"
}

# The tests a failed run of DIR lists, under TITLE, each with the lines of
# its output that say why: the end of the output names every failure of
# every tree, however long the output before it.
failed=""
note_failed() {
  local dir=$1 title=$2 list="$1/Testing/Temporary/LastTestsFailed.log"
  local log="$1/Testing/Temporary/LastTest.log" name
  failed+="$title:"$'\n'
  if [ ! -f "$list" ]; then
    failed+="  (no list)"$'\n'
    return
  fi
  while IFS=: read -r _ name; do
    failed+="  $name"$'\n'
    [ -f "$log" ] || continue
    failed+="$(awk -v t="Test: $name" '
      !inside && length($0) >= length(t) && substr($0, length($0) - length(t) + 1) == t { inside = 1; next }
      inside && /^<end of output>/ { exit }
      inside && /WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error/ { ctx = 16 }
      # A failed expectation: its message, which holds the output it read.
      inside && /: Failure$/ && ctx < 8 { ctx = 8 }
      inside && (ctx-- > 0 || /Failure|Expected|Which is|Value of|SUMMARY|\*\*\* Assert|Timeout|exited|result [0-9]/) {
        print "    " substr($0, 1, 300); if (++k >= 80) exit
      }' "$log")"$'\n'
  done <"$list"
}

case "${1:-}" in
  run)
    install_missing
    build build
    # A one-node system in a scratch folder: its own device, configuration
    # and scripts, started in order and stopped in order on Ctrl-C.
    root="$PWD/scratch/run"
    mkdir -p "$root/dev" "$root/tmp" "$root/var/vlex/etc" "$root/var/vlex/gen" \
             "$root/var/vlex/tmp" "$root/usr/lvq/vlex/bin"
    [ -f "$root/var/vlex/etc/vlex.cfg" ] || printf 'clusterType single\n' >"$root/var/vlex/etc/vlex.cfg"
    for script in qecommon qedevdiscover qegetacl qeputacl; do
      install -m 0755 "platform/scripts/$script" "$root/usr/lvq/vlex/bin/$script"
    done
    # The command programs, where the administration scripts run them.
    DESTDIR="$root" cmake --install build --component commands >/dev/null
    # One file system, fs1, on three disk files named in the node's
    # fsoptions, with its device special file (a character device of a major
    # number left to local use). zvcrfs makes it once the daemon is up, the
    # first time (the marker says it was made; disks of an older run without
    # it are made again) and it is kept across runs.
    disks="$root/disks"
    create=
    if ! grep -qx zvcrfs "$disks/fs1.made" 2>/dev/null; then
      mkdir -p "$disks"
      rm -f "$disks"/fs1.d* "$disks/fs1.laidout"
      for k in 1 2 3; do truncate -s 16M "$disks/fs1.d$k"; done
      create=1
    fi
    printf 'fs1 rw,disks=%s:file;%s:file;%s:file\n' "$disks"/fs1.d1 "$disks"/fs1.d2 "$disks"/fs1.d3 \
      >"$root/var/vlex/etc/fsoptions"
    [ -c "$root/dev/fs1" ] || as_root mknod "$root/dev/fs1" c 240 1
    # fs1 is mounted on scratch/run/fs1. A mount an earlier run left dead
    # (its kernel side gone) is detached first.
    point="$root/fs1"
    stat "$point" >/dev/null 2>&1 || as_root umount -l "$point" 2>/dev/null || true
    mkdir -p "$point"
    mountcall() { as_root env ORVO_ROOT="$root" build/tests/cluster/mountcall "$@"; }
    # Beside the daemon: waits for it to answer, creates fs1 as a user
    # would the first time, then mounts it.
    (
      for _ in $(seq 600); do
        as_root env ORVO_ROOT="$root" build/cfgmgr/vlexadm/vlexadm dump cfgmgr >/dev/null 2>&1 && break
        sleep 0.5
      done
      if [ -n "$create" ]; then
        as_root env ORVO_ROOT="$root" build/cfgmgr/cmds/zvcrfs fs1 \
          -d "$disks/fs1.d1:file::1:1:1;$disks/fs1.d2:file::2:1:1;$disks/fs1.d3:file::3:1:1" \
          -m 2 -r 2 -u no -L 512K && echo zvcrfs >"$disks/fs1.made"
      fi
      mountcall mount /dev/fs1 "$point" >/dev/null && echo "fs1 mounted on $point"
    ) &
    mounter=$!
    # The start script runs in the background, where a terminal's interrupt
    # does not reach it (SIGINT stays ignored): Ctrl-C reaches this script,
    # which unmounts fs1 first (a kernel side refuses to stop while a file
    # system is mounted on it) and then stops the daemon and the kernel side.
    if [ "$(id -u)" -eq 0 ]; then
      env ORVO_ROOT="$root" platform/scripts/vlexstart "$PWD/build" &
    else
      sudo env ORVO_ROOT="$root" platform/scripts/vlexstart "$PWD/build" &
    fi
    started=$!
    stop_run() {
      trap '' INT TERM
      kill "$mounter" 2>/dev/null || true
      mountcall unmount "$point" force >/dev/null 2>&1 || true
      as_root kill -TERM "$started" 2>/dev/null || true
    }
    trap stop_run INT TERM
    # wait returns early when a signal's trap ran: then until the script ends.
    while :; do
      rc=0
      wait "$started" || rc=$?
      [ -d "/proc/$started" ] || exit "$rc"
    done
    ;;
  test)
    install_missing
    # The layer order (cmake/Layers.txt) before any build: a use against it
    # fails the command.
    cmake -P cmake/CheckLayers.cmake
    build build
    status=0
    # Sanitizer builds: ASan+UBSan over everything, TSan over the threading
    # tests. The ASan tree links its libraries shared, which keeps it small.
    if [ "${ORVO_SANITIZERS:-1}" = 1 ]; then
      build build-asan -DORVO_SANITIZE=address -DORVO_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug \
        -DBUILD_SHARED_LIBS=ON
      build build-tsan -DORVO_SANITIZE=thread -DORVO_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
      echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
      ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        run_tests build-asan || { status=1; note_failed build-asan "AddressSanitizer + UBSan"; }
      echo "== ThreadSanitizer (threading tests)"
      TSAN_OPTIONS=halt_on_error=1 run_tests build-tsan -L threads ||
        { status=1; note_failed build-tsan "ThreadSanitizer"; }
    fi
    echo "== Release build"
    run_tests build || { status=1; note_failed build "Release build"; }
    if [ $status -ne 0 ]; then
      echo "== Failed tests"
      printf '%s' "$failed"
    fi
    exit $status
    ;;
  cluster)
    n=${2:-}
    case "$n" in ''|*[!0-9]*) echo "usage: $0 cluster N [tiebreaker] [nsd=NAME@I[,J]]..." >&2; exit 2 ;; esac
    for a in "${@:3}"; do
      case "$a" in tiebreaker|nsd=*@*) ;; *) echo "usage: $0 cluster N [tiebreaker] [nsd=NAME@I[,J]]..." >&2; exit 2 ;; esac
    done
    install_missing
    build build
    mkdir -p scratch
    # exec: Ctrl-C and SIGTERM reach the cluster program itself.
    if [ "$(id -u)" -eq 0 ]; then
      exec build/tests/cluster/orvocluster "$n" "$PWD/scratch/cluster.state" "${@:3}"
    fi
    exec sudo build/tests/cluster/orvocluster "$n" "$PWD/scratch/cluster.state" "${@:3}"
    ;;
  node)
    i=${2:-}
    case "$i" in ''|*[!0-9]*) echo "usage: $0 node I COMMAND..." >&2; exit 2 ;; esac
    shift 2
    [ $# -gt 0 ] || { echo "usage: $0 node I COMMAND..." >&2; exit 2; }
    state="$PWD/scratch/cluster.state"
    [ -r "$state" ] || { echo "no running cluster (start one with $0 cluster N)" >&2; exit 1; }
    line=$(awk -v i="$i" '$1 == i { print $2, $3 }' "$state")
    [ -n "$line" ] || { echo "no node $i in the running cluster" >&2; exit 1; }
    pid=${line%% *}
    root=${line#* }
    # The command programs as the node has them installed, then the daemon,
    # the kernel side and the scripts of the build.
    bins="$root/usr/lvq/vlex/bin:$PWD/build/vlexd:$PWD/build/platform/vlexkernel:$PWD/platform/scripts"
    as_root nsenter -t "$pid" -n -i -m -u -p -- env ORVO_ROOT="$root" PATH="$bins:$PATH" "$@"
    ;;
  start)
    # A node that stopped or was killed starts again; the command returns
    # once it has rejoined the cluster.
    i=${2:-}
    case "$i" in ''|*[!0-9]*) echo "usage: $0 start I" >&2; exit 2 ;; esac
    state="$PWD/scratch/cluster.state"
    [ -r "$state" ] || { echo "no running cluster (start one with $0 cluster N)" >&2; exit 1; }
    if [ "$(id -u)" -eq 0 ]; then
      exec build/tests/cluster/orvocluster start "$i" "$state"
    fi
    exec sudo build/tests/cluster/orvocluster start "$i" "$state"
    ;;
  *)
    echo "usage: $0 run|test|cluster N|node I COMMAND...|start I" >&2
    exit 2
    ;;
esac
