#!/usr/bin/env bash
# Runs a command in a read-only view of the machine, so that a test that deletes or
# overwrites the wrong path fails instead of harming the system.
#
#   scripts/sandbox.sh [--writable DIR]... [--] COMMAND [ARGS...]
#
# Inside: / is bound read-only; the project's build trees (build*/ in the checkout, the
# Wine prefixes inside them included) and every --writable DIR stay writable; /tmp is a
# fresh empty tmpfs, which is also TMPDIR and HOME (a checkout inside /tmp is bound in
# again, so it works from there too); /dev is a minimal device tree and /proc
# the sandbox's own. The network is shared, so loopback servers work. Root keeps its
# capabilities, so tests that confine themselves further with chroot still can.
#
# bubblewrap (Debian's bubblewrap) provides it. When it cannot start, this script stops with
# an error, unless WCRASH_NO_SANDBOX=1 is set: then the command runs unconfined, with a warning.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
writable=()
while [ $# -gt 0 ]; do
  case $1 in
    --writable) writable+=("$(cd "$2" && pwd -P)"); shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--writable DIR]... [--] COMMAND [ARGS...]" >&2; exit 2; }

if [ "${WCRASH_NO_SANDBOX:-0}" = 1 ]; then
  echo "sandbox: OFF (WCRASH_NO_SANDBOX=1): running unconfined, a faulty test can change this machine" >&2
  exec "$@"
fi

if ! command -v bwrap >/dev/null; then
  echo "sandbox: bubblewrap is not installed (apt-get install bubblewrap);" \
    "set WCRASH_NO_SANDBOX=1 to run unconfined at your own risk" >&2
  exit 1
fi

binds=()
# The fresh /tmp would hide a checkout that lives below it: bind it in again, read-only
# like the rest of the machine, before its build trees go on top of it writable.
tmp=$(cd /tmp && pwd -P)
case "$root/" in
  "$tmp"/* | /tmp/*) binds+=(--ro-bind "$root" "$root") ;;
esac
for dir in "$root"/build*/; do
  [ -d "$dir" ] && binds+=(--bind "${dir%/}" "${dir%/}")
done
for dir in "${writable[@]}"; do
  binds+=(--bind "$dir" "$dir")
done

args=(--ro-bind / / --dev /dev --tmpfs /dev/shm --proc /proc --tmpfs /tmp
  "${binds[@]}"
  --setenv TMPDIR /tmp --setenv HOME /tmp
  --unshare-pid --cap-add ALL --die-with-parent)

if ! bwrap "${args[@]}" true 2>/tmp/wcrash-sandbox-error.$$; then
  echo "sandbox: bubblewrap cannot start here: $(cat /tmp/wcrash-sandbox-error.$$)" >&2
  echo "sandbox: set WCRASH_NO_SANDBOX=1 to run unconfined at your own risk" >&2
  rm -f /tmp/wcrash-sandbox-error.$$
  exit 1
fi
rm -f /tmp/wcrash-sandbox-error.$$

exec bwrap "${args[@]}" -- "$@"
