#!/usr/bin/env bash
# Installs, builds and runs the main job: the orchestrator's full run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bash "$here/setup.sh"
bash "$here/build.sh" build
exec ./build/src/bin/crossprobe/crossprobe "$@"
