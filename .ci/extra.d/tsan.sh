#!/usr/bin/env bash
# ThreadSanitizer: builds the host, the module's static library and every test
# labelled "concurrency" with the tsan preset, then runs those tests once;
# the first report fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."

# The test targets whose gx_add_test call carries the label, in any folder
# under tests/.
targets=$(awk '
  /^[[:space:]]*#/ { next }
  /gx_add_test[[:space:]]*\(/ { inside = 1; block = "" }
  inside { block = block " " $0 }
  inside && /\)/ {
    inside = 0
    if (match(block, /LABELS[^A-Z)]*/) && substr(block, RSTART, RLENGTH) ~ /concurrency/ &&
        match(block, /NAME[[:space:]]+[A-Za-z0-9_]+/)) {
      name = substr(block, RSTART, RLENGTH)
      sub(/NAME[[:space:]]+/, "", name)
      print name
    }
  }
' $(find tests -name CMakeLists.txt) | sort -u | tr '\n' ' ')
echo "concurrency tests: ${targets}"

cmake --preset tsan >/dev/null
# shellcheck disable=SC2086
cmake --build --preset tsan --target gxhost gxcore ${targets}
TSAN_OPTIONS="halt_on_error=1${TSAN_OPTIONS:+ ${TSAN_OPTIONS}}" ctest --preset tsan -L concurrency
