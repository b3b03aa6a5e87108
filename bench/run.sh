#!/bin/bash
# Benchmarks tolvern against rsync, cp and the floor programs.
#   bench/run.sh            full run (5 rounds, large trees; takes a while)
#   bench/run.sh --quick    small trees, 2 rounds (CI)
# More options: bench/run.sh --help
set -euo pipefail
exec python3 "$(dirname "$0")/bench.py" "$@"
