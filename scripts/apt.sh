# Sourced by the scripts that install packages.  vorlanic_apt_get runs
# apt-get, waiting a bounded time for another package manager that holds a
# lock: DPkg::Lock::Timeout covers dpkg's lock, and apt-get update's lists
# lock (which that option does not cover) is tried again until the same
# deadline.  VORLANIC_APT_LOCK_WAIT sets the wait in seconds (default 600).
vorlanic_apt_get() {
  local wait=${VORLANIC_APT_LOCK_WAIT:-600}
  local deadline=$((SECONDS + wait))
  local log status
  log=$(mktemp)
  while :; do
    status=0
    apt-get -o DPkg::Lock::Timeout="$wait" "$@" 2>"$log" || status=$?
    cat "$log" >&2
    if [ "$status" -eq 0 ] || ! grep -q 'Could not get lock' "$log" || [ "$SECONDS" -ge "$deadline" ]; then
      rm -f "$log"
      return "$status"
    fi
    echo "apt-get: a lock is held; trying again in 5 s" >&2
    sleep 5
  done
}
