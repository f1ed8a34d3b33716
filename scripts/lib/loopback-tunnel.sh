# Sourced by scripts/demo and bench/tunnel: builds and starts a tunnel on loopback (the sample
# origin, devrelay and the connector), each child in a session of its own so that Ctrl-C
# reaches only the calling script, and stops them in the reverse order of their start.
#
# After lt_start: $lt_origin, $lt_public, $lt_admin, $lt_metrics (addresses), $lt_host,
# $lt_connector (pid) and $lt_work (a temporary folder, removed by lt_stop).

lt_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
lt_build=$lt_root/build/gcc
lt_pids=()
lt_tailer=""
lt_work=""

lt_build_programs() {
  cmake -S "$lt_root" -B "$lt_build" -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
    >"$lt_build.configure.log" 2>&1 || { cat "$lt_build.configure.log"; return 1; }
  cmake --build "$lt_build" --target zorvel-farhop devrelay zf-sample-origin
}

# The first line that background process `pid` writes to `file`, waiting up to 30 s.
lt_first_line() {
  local file=$1 pid=$2
  for _ in $(seq 300); do
    if [[ -s $file ]] && (($(wc -l <"$file") > 0)); then
      head -n 1 "$file"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "nothing from $file" >&2
  cat "${file%.out}.err" >&2 2>/dev/null || true
  return 1
}

# lt_start HOST SHOW_LOG(yes/no): starts everything and waits until the tunnel is ready.
lt_start() {
  lt_host=$1
  local show_log=$2
  lt_work=$(mktemp -d "${TMPDIR:-/tmp}/zf-tunnel-XXXXXX")

  setsid "$lt_build/tests/e2e/zf-sample-origin" >"$lt_work/origin.out" &
  lt_pids+=($!)
  lt_origin=$(lt_first_line "$lt_work/origin.out" "${lt_pids[-1]}" | sed 's/^listening on //')
  [[ -n $lt_origin ]] || return 1

  mkdir -p "$lt_work/relay"
  setsid "$lt_build/tools/devrelay/devrelay" --state "$lt_work/relay" \
    --tunnel ",,$lt_host,http://$lt_origin" >"$lt_work/relay.out" 2>"$lt_work/relay.err" &
  lt_pids+=($!)
  local info
  info=$(lt_first_line "$lt_work/relay.out" "${lt_pids[-1]}") || return 1
  lt_public=$(jq -r .public <<<"$info")
  lt_admin=$(jq -r .admin <<<"$info")
  lt_edge=$(jq -r .edge <<<"$info")
  local ca token
  ca=$(jq -r .caFile <<<"$info")
  token=$(jq -r '.tunnels[0].token' <<<"$info")

  : >"$lt_work/connector.err"
  if [[ $show_log == yes ]]; then
    setsid tail -n +1 -f "$lt_work/connector.err" >&2 &
    lt_tailer=$!
  fi
  # Many open connections need more descriptors than the usual soft limit.
  ulimit -n "$(ulimit -H -n)" 2>/dev/null || true
  # The connector trusts devrelay's CA through SSL_CERT_FILE; with LT_SYSTEM_TRUST=yes through
  # a copy of the system store with the CA added (a hashed directory, SSL_CERT_FILE unset), as
  # on a machine where the edge's CA is installed, so that memory figures include a real store.
  local trust=("SSL_CERT_FILE=$ca")
  if [[ ${LT_SYSTEM_TRUST:-} == yes ]]; then
    mkdir "$lt_work/certs"
    cp "$ca" "$lt_work/certs/devrelay-ca.pem"
    for f in /etc/ssl/certs/*.pem; do [[ -e $f ]] && ln -s "$f" "$lt_work/certs/"; done
    openssl rehash "$lt_work/certs" 2>/dev/null
    trust=(-u SSL_CERT_FILE "SSL_CERT_DIR=$lt_work/certs")
  fi
  TUNNEL_TOKEN=$token setsid env "${trust[@]}" "$lt_build/cmd/zorvel-farhop/zorvel-farhop" \
    tunnel --metrics 127.0.0.1:0 --loglevel info run 2>"$lt_work/connector.err" &
  lt_connector=$!
  lt_pids+=("$lt_connector")

  lt_metrics=""
  for _ in $(seq 300); do
    lt_metrics=$(sed -n 's/.*Starting metrics server on \(.*\)\/metrics.*/\1/p' \
      "$lt_work/connector.err" | head -n 1)
    [[ -n $lt_metrics ]] && break
    kill -0 "$lt_connector" 2>/dev/null || break
    sleep 0.1
  done
  [[ -n $lt_metrics ]] || { echo "the connector did not start its status server" >&2; return 1; }
  for _ in $(seq 600); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' "http://$lt_metrics/ready") == 200 ]] && return 0
    kill -0 "$lt_connector" 2>/dev/null || break
    sleep 0.1
  done
  echo "the tunnel did not become ready within 60 s" >&2
  [[ $show_log == yes ]] || cat "$lt_work/connector.err" >&2
  return 1
}

lt_stop() {
  local i
  for ((i = ${#lt_pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${lt_pids[i]}" 2>/dev/null || true
    wait "${lt_pids[i]}" 2>/dev/null || true
  done
  lt_pids=()
  if [[ -n $lt_tailer ]]; then
    sleep 0.2  # let the log follower show the connector's last lines
    kill -TERM "$lt_tailer" 2>/dev/null || true
    wait "$lt_tailer" 2>/dev/null || true
    lt_tailer=""
  fi
  [[ -z $lt_work ]] || rm -rf "$lt_work"
  lt_work=""
}
