#!/usr/bin/env bash
# Fails when a C++ file of the repository differs from what clang-format makes of it with the
# repository's .clang-format. Checks the files git tracks; outside a git checkout, every C++ file
# below the repository root except build trees. Usage: scripts/check-format.sh [repository root]
set -euo pipefail
root="$(cd "${1:-$(dirname "$0")/..}" && pwd)"
cd "$root"

clang_format="${CLANG_FORMAT:-clang-format}"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.hpp' '*.cc')
else
  mapfile -t files < <(find . -type d \( -name 'build*' -o -name '.git' \) -prune -o \
    -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.hpp' -o -name '*.cc' \) -print | sort)
fi
[ ${#files[@]} -eq 0 ] && { echo "no C++ files found below $root"; exit 0; }

if "$clang_format" --dry-run -Werror "${files[@]}"; then
  echo "${#files[@]} C++ files formatted as .clang-format says"
else
  echo "Unformatted files above; fix with: clang-format -i <file>" >&2
  exit 1
fi
