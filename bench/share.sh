#!/usr/bin/env bash
# A tree on a network share with a real round trip: sshfs over a link that delays every
# frame, for the benchmark of shares (root only; it changes nothing outside the
# namespaces and the state folder it makes, and `down` takes all of it away).
#
#   bash bench/share.sh up STATE DELAY_MS          a server and a delayed link
#   bash bench/share.sh mount STATE TREE MNT [OPT]  TREE (on this machine) at MNT over
#                                                  sshfs; OPT: sshfs -o options ("ro" by
#                                                  default; e.g. ro,dir_cache=no,...)
#   bash bench/share.sh umount MNT
#   bash bench/share.sh ping STATE                 the round trip, as ping sees it
#   bash bench/share.sh run STATE TREE ROUNDS      alternating rounds of each command
#                                                  below on a fresh mount of TREE, with
#                                                  and without caching; medians
#   bash bench/share.sh down STATE
#
# The link: three network namespaces, a client (sw-cli), a server (sw-srv) and the wire
# between them (sw-wire). In the wire, two tap devices are bridged to the client's and the
# server's veth pairs; vde_switch holds one tap and wirefilter joins it to the other,
# delaying each frame by DELAY_MS in each direction (this kernel has no netem). The server
# runs an sshd of its own on 10.251.0.2 with keys made in STATE; sshfs runs with only its
# network namespace switched (nsenter --net), so its mount is seen by every process here.
#
# Needs Debian's vde2 (vde_switch, wirefilter), openssh-server, openssh-client, sshfs,
# iproute2 and iputils-ping; it installs none of them. COMMANDS (run) names the commands
# to time, one a line, "{}" standing for the mount point; by default snapwalk -n and
# sorted, bfs 4 (BFS4 or bfs4 on PATH) with and without a sort, fd and rg --files, each
# left out where it is not installed.
set -euo pipefail

client=10.251.0.1
server=10.251.0.2
ns_cli=sw-cli
ns_srv=sw-srv
ns_wire=sw-wire

need() {
  local missing=()
  for p in "$@"; do command -v "${p%%:*}" >/dev/null 2>&1 || missing+=("${p#*:}"); done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "missing: apt-get install ${missing[*]}" >&2
    exit 1
  fi
}

up() {
  local state=$1 delay=$2
  need vde_switch:vde2 wirefilter:vde2 /usr/sbin/sshd:openssh-server ssh:openssh-client \
       sshfs:sshfs ip:iproute2 ping:iputils-ping
  [ "$(id -u)" = 0 ] || { echo "needs root (namespaces, taps, a FUSE mount)" >&2; exit 1; }
  mkdir -p "$state"
  state=$(realpath "$state")
  for ns in $ns_cli $ns_srv $ns_wire; do ip netns add $ns; done
  ip link add c0 netns $ns_cli type veth peer name c1 netns $ns_wire
  ip link add s0 netns $ns_srv type veth peer name s1 netns $ns_wire
  local w="ip -n $ns_wire"
  $w tuntap add tA mode tap
  $w tuntap add tB mode tap
  $w link add bA type bridge
  $w link add bB type bridge
  $w link set c1 master bA
  $w link set tA master bA
  $w link set s1 master bB
  $w link set tB master bB
  for l in lo c1 s1 tA tB bA bB; do $w link set $l up; done
  ip -n $ns_cli addr add $client/24 dev c0
  ip -n $ns_srv addr add $server/24 dev s0
  for ns in $ns_cli $ns_srv; do ip -n $ns link set lo up; done
  ip -n $ns_cli link set c0 up
  ip -n $ns_srv link set s0 up
  # Static neighbours: no ARP through the delayed wire.
  ip -n $ns_cli neigh replace $server lladdr "$(ip -n $ns_srv -br link show s0 | awk '{print $3}')" dev c0
  ip -n $ns_srv neigh replace $client lladdr "$(ip -n $ns_cli -br link show c0 | awk '{print $3}')" dev s0
  ip netns exec $ns_wire vde_switch --daemon --hub --tap tA --sock "$state/switch" \
    --pidfile "$state/switch.pid" </dev/null >"$state/switch.log" 2>&1
  for _ in $(seq 50); do [ -e "$state/switch/ctl" ] && break; sleep 0.1; done
  ip netns exec $ns_wire setsid -f sh -c "echo \$\$ > '$state/wire.pid'; \
    sleep infinity | exec wirefilter -v '$state/switch:tap://tB' -d $delay" \
    </dev/null >"$state/wire.log" 2>&1
  # The server: an sshd of our own, root's login by a key made here alone.
  ssh-keygen -q -t ed25519 -N '' -f "$state/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$state/client_key"
  cp "$state/client_key.pub" "$state/authorized_keys"
  cat >"$state/sshd_config" <<EOF
ListenAddress $server
HostKey $state/host_key
AuthorizedKeysFile $state/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
# The state folder may lie below a world-writable one (/tmp): its keys are this run's own.
StrictModes no
PidFile $state/sshd.pid
Subsystem sftp internal-sftp
EOF
  mkdir -p /run/sshd
  ip netns exec $ns_srv /usr/sbin/sshd -f "$state/sshd_config" -E "$state/sshd.log"
  for _ in $(seq 100); do
    ip netns exec $ns_cli ping -c 1 -W 1 $server >/dev/null 2>&1 && break
    sleep 0.1
  done
  rtt "$state"
}

rtt() {
  ip netns exec $ns_cli ping -q -c 10 -i 0.2 $server | tail -1
}

mount_share() {
  local state tree=$2 mnt=$3 opts=${4:-ro}
  state=$(realpath "$1")
  mkdir -p "$mnt"
  nsenter --net=/run/netns/$ns_cli sshfs "root@$server:$(realpath "$tree")" "$mnt" \
    -o "$opts,IdentityFile=$state/client_key,StrictHostKeyChecking=no" \
    -o "UserKnownHostsFile=/dev/null,LogLevel=ERROR"
}

umount_share() {
  fusermount3 -u "$1" 2>/dev/null || fusermount -u "$1" 2>/dev/null || umount -l "$1"
}

down() {
  local state=$1
  # Every sshfs mount of this server, then the processes, then the namespaces.
  awk -v s="root@$server:" '$1 ~ "^" s {print $2}' /proc/self/mounts | while read -r m; do
    umount_share "$m" || true
  done
  for pid in sshd wire switch; do
    [ -f "$state/$pid.pid" ] || continue
    kill "$(cat "$state/$pid.pid")" 2>/dev/null || true
  done
  # The wire's pipe: the sleep that feeds wirefilter, in the wire's namespace.
  for p in $(ip netns pids $ns_wire 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  for p in $(ip netns pids $ns_srv 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  for ns in $ns_cli $ns_srv $ns_wire; do ip netns del $ns 2>/dev/null || true; done
  rm -rf "$state"
}

default_commands() {
  local root bin bfs4 ext names="" fd_re
  root=$(cd "$(dirname "$0")/.." && pwd)
  bin=${SNAPWALK:-$root/build/bench/snapwalk}
  echo "$bin -n {}"
  echo "$bin {}"
  for ext in jpg jpeg png webp gif heic tiff dpx exr svg; do
    names+="${names:+ -o }-name '*.$ext'"
  done
  bfs4=${BFS4:-$(command -v bfs4 || true)}
  if [ -n "$bfs4" ]; then
    echo "LC_ALL=C $bfs4 {} -mindepth 1 -name '.*' -prune -o -type f \\( $names \\) -print"
    echo "LC_ALL=C $bfs4 {} -mindepth 1 -name '.*' -prune -o -type f \\( $names \\)" \
         "-printf '%T@\\t%p\\n' | LC_ALL=C sort -s -n -k1,1 | cut -f2-"
  fi
  fd_re="'\\.(jpg|jpeg|png|webp|gif|heic|tiff|dpx|exr|svg)\$'"
  if command -v fdfind >/dev/null; then
    echo "fdfind -t f --no-ignore --case-sensitive $fd_re {}"
    echo "fdfind -0 -t f --no-ignore --case-sensitive $fd_re {} |" \
         "xargs -0 stat --printf '%.9Y\\t%n\\n' | LC_ALL=C sort -s -n -k1,1 | cut -f2-"
  fi
  if command -v rg >/dev/null; then
    echo "rg --files --no-ignore -g '*.{jpg,jpeg,png,webp,gif,heic,tiff,dpx,exr,svg}' -g '!.*' {}"
  fi
  return 0
}

run() {
  local state tree=$2 rounds=$3 mnt
  state=$(realpath "$1")
  mnt=$state/mnt
  local -a cmds
  if [ -n "${COMMANDS:-}" ]; then
    mapfile -t cmds <<<"$COMMANDS"
  else
    mapfile -t cmds < <(default_commands "$0")
  fi
  rtt "$state"
  for opts in "ro,dir_cache=no,entry_timeout=0,attr_timeout=0" "ro"; do
    declare -A times=()
    for ((r = 0; r < rounds; r++)); do
      local order=("${!cmds[@]}")
      ((r % 2)) && mapfile -t order < <(printf '%s\n' "${!cmds[@]}" | tac)
      for i in "${order[@]}"; do
        mount_share "$state" "$tree" "$mnt" "$opts"
        local c=${cmds[$i]//\{\}/$mnt} s e
        s=$(date +%s%N)
        eval "$c" >/dev/null
        e=$(date +%s%N)
        umount_share "$mnt"
        times[$i]+="$(((e - s) / 1000000)) "
      done
    done
    echo "mount -o $opts, $rounds rounds (ms, median; runs):"
    for i in "${!cmds[@]}"; do
      local med
      med=$(echo ${times[$i]} | tr ' ' '\n' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
      printf '  %6s  %s   (%s)\n' "$med" "${cmds[$i]}" "${times[$i]% }"
    done
    unset times
  done
}

case ${1:-} in
  up) up "$2" "$3" ;;
  mount) mount_share "$2" "$3" "$4" "${5:-ro}" ;;
  umount) umount_share "$2" ;;
  ping) rtt "$2" ;;
  run) run "$2" "$3" "$4" ;;
  down) down "$2" ;;
  *) sed -n '2,16p' "$0" >&2; exit 2 ;;
esac
