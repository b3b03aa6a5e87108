#!/bin/bash
# Benchmarks tolvern against rsync, cp and the floor programs, then the
# marks of the file copy (bench/copy_marks.py: big files against cp -a, the
# system calls of a new file).
#   bench/run.sh            full run (5 rounds, large trees; takes a while)
#   bench/run.sh --quick    small trees, 2 rounds (CI)
# More options: bench/run.sh --help
set -euo pipefail
here=$(dirname "$0")
python3 "$here/bench.py" "$@"
copy_args=()
for arg in "$@"; do
    case "$arg" in
    --quick) copy_args+=(--quick) ;;
    --help|-h) exit 0 ;;
    esac
done
python3 "$here/copy_marks.py" "${copy_args[@]}"
python3 "$here/status_cost.py" "${copy_args[@]}"
