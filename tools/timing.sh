# Wall and processor time of the phases of a script (sourced by
# tools/run_tests.sh and the CI steps). `timed NAME command...` runs the
# command, prints its wall time and the processor time (user and system) of
# everything it ran, and when GX_STEP_LOG names a file, adds a line there:
# "NAME<TAB>wall<TAB>user<TAB>sys" in seconds. Its status is the command's.

timed() {
  local name=$1
  shift
  local before after status=0 start=$EPOCHREALTIME
  before=$(mktemp)
  after=$(mktemp)
  # `times` runs in this shell: in a command substitution it would run in a
  # fork, which has no finished children of its own.
  times >"$before"
  "$@" || status=$?
  times >"$after"
  local line
  # The second line of `times`: the children's user and system time, as
  # 1m2.345s 0m0.678s.
  line=$(awk -v name="$name" -v start="$start" -v end="$EPOCHREALTIME" '
    function seconds(t,  part) { split(t, part, "m"); sub("s", "", part[2]); return part[1] * 60 + part[2] }
    FNR == 2 { i = NR == FNR ? 1 : 2; u[i] = seconds($1); s[i] = seconds($2) }
    END { printf "%s\t%.1f\t%.1f\t%.1f\n", name, end - start, u[2] - u[1], s[2] - s[1] }
  ' "$before" "$after")
  rm -f "$before" "$after"
  awk -F'\t' '{ printf "== time: %s: %s s wall, %.1f s processor (user %s, sys %s)\n",
                $1, $2, $3 + $4, $3, $4 }' <<<"$line"
  if [ -n "${GX_STEP_LOG:-}" ]; then
    printf '%s\n' "$line" >>"$GX_STEP_LOG"
  fi
  return "$status"
}
