# shellcheck shell=bash
# Starting and stopping the local stand-in of the hosted backend and website.
# Sourced by scripts/run and scripts/test; needs node and the repository's
# node_modules. Settings (ports, secret, token lifetime, word list) come from
# the environment; see devstack/README.md.

_devstack_root() {
  cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd
}

# devstack_start [--fresh] [--chatter] [--token-lifetime SECONDS] [--subscribe-delay MS|MIN-MAX]
# Starts PostgreSQL (creating, migrating and seeding it when needed), then the
# gateway and website servers in the background, and waits until they answer.
# A realtime subscription becomes effective a random delay after the join, as
# on the hosted service: with --fresh (the test runs) the hosted worst case of
# 1-3 s, otherwise a short one, unless DEVSTACK_SUBSCRIBE_DELAY_MS or
# --subscribe-delay says otherwise.
# Exports ORVANE_BACKEND_URL, ORVANE_ANON_KEY, ORVANE_WEBSITE_URL,
# ORVANE_SERVICE_KEY, DEVSTACK_PGURL, DEVSTACK_JWT_SECRET,
# DEVSTACK_DEMO_PASSWORD and DEVSTACK_DATA_DIR.
# The stand-in's ports are fixed (the pages are built for them) and lie in the
# range the kernel hands out to outgoing connections: where allowed, they are
# taken out of that range, so that no connection made meanwhile can hold one.
_devstack_reserve_ports() {
  local file=/proc/sys/net/ipv4/ip_local_reserved_ports current ports
  [ -w "$file" ] || return 0
  current=$(cat "$file")
  ports="${DEVSTACK_GATEWAY_PORT:-54321},${DEVSTACK_PG_PORT:-54322},${DEVSTACK_WEBSITE_PORT:-54330}"
  echo "${current:+$current,}$ports" > "$file" 2> /dev/null || true
}

devstack_start() {
  local root fresh=0 data delay="" args=()
  root="$(_devstack_root)" || return 1
  while [ $# -gt 0 ]; do
    case "$1" in
      --fresh) fresh=1 ;;
      --chatter) args+=(--chatter) ;;
      --token-lifetime)
        if [ -z "${2:-}" ]; then echo "devstack_start: --token-lifetime needs a number of seconds" >&2; return 2; fi
        args+=(--token-lifetime "$2"); shift ;;
      --subscribe-delay)
        if [ -z "${2:-}" ]; then echo "devstack_start: --subscribe-delay needs MS or MIN-MAX" >&2; return 2; fi
        delay="$2"; shift ;;
      *) echo "devstack_start: unknown option $1" >&2; return 2 ;;
    esac
    shift
  done
  if [ -n "${DEVSTACK_ACTIVE_DIR:-}" ]; then
    echo "devstack_start: already started ($DEVSTACK_ACTIVE_DIR); call devstack_stop first" >&2
    return 1
  fi
  if [ "$fresh" = 1 ]; then
    data="$(mktemp -d "${TMPDIR:-/tmp}/orvane-devstack.XXXXXX")" || return 1
    # As root the cluster runs as an unprivileged user, which must reach the directory.
    chmod 755 "$data"
  else
    data="$root/devstack/data"
  fi
  if [ -z "$delay" ] && [ -z "${DEVSTACK_SUBSCRIBE_DELAY_MS:-}" ] && [ "$fresh" = 0 ]; then
    delay=200-800
  fi
  [ -n "$delay" ] && args+=(--subscribe-delay "$delay")
  _devstack_reserve_ports
  DEVSTACK_ACTIVE_DIR="$data"
  DEVSTACK_ACTIVE_FRESH="$fresh"
  local exports
  if ! exports="$(node "$root/devstack/cli.js" up --data "$data" "${args[@]}")"; then
    echo "devstack_start: the stand-in did not start (logs: $data/servers.log, $data/pg/server.log)" >&2
    devstack_stop
    return 1
  fi
  eval "$exports"
}

# devstack_stop: stops what devstack_start started; harmless when called twice.
devstack_stop() {
  local root data="${DEVSTACK_ACTIVE_DIR:-}"
  [ -n "$data" ] || return 0
  root="$(_devstack_root)" || return 1
  node "$root/devstack/cli.js" down --data "$data" || echo "devstack_stop: could not stop everything in $data" >&2
  if [ "${DEVSTACK_ACTIVE_FRESH:-0}" = 1 ]; then
    rm -rf -- "$data"
  fi
  unset DEVSTACK_ACTIVE_DIR DEVSTACK_ACTIVE_FRESH
  unset ORVANE_BACKEND_URL ORVANE_ANON_KEY ORVANE_WEBSITE_URL ORVANE_SERVICE_KEY
  unset DEVSTACK_PGURL DEVSTACK_DATA_DIR
  return 0
}
