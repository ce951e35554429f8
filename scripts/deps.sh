# Sourced by the build scripts: installs the Debian packages the build needs
# when one is missing and we may (root with apt-get); otherwise says which.
source scripts/apt.sh

vorlanic_deps() {
  local packages="cmake make g++ pkg-config libgtest-dev libgmock-dev googletest nlohmann-json3-dev
    libbenchmark-dev"
  local missing=""
  for p in $packages; do
    dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    vorlanic_apt_get update && vorlanic_apt_get install -y --no-install-recommends $missing
  else
    echo "missing packages:$missing (install them with apt-get)" >&2
    return 1
  fi
}
vorlanic_deps
