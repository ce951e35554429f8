#!/usr/bin/env bash
# Builds and runs the demo host.  With no argument it drives a simulated
# base station; give a device name (COM3, /dev/ttyUSB0, a listed HID name)
# to drive real hardware.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target vorlanic-demo
exec ./build/examples/vorlanic-demo "$@"
