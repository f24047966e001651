# Sourced by the test scripts. "step NAME COMMAND..." runs COMMAND and notes its wall time under NAME in
# the file that PIVALO_STEP_TIMES names; the first script that sources this makes the file and prints every
# step's time when it ends, whether or not the steps passed.
if [ -z "${PIVALO_STEP_TIMES:-}" ]; then
  PIVALO_STEP_TIMES="$(mktemp)"
  export PIVALO_STEP_TIMES
  step_times_started=$SECONDS
  print_step_times() {
    echo "step times (wall, m:ss):"
    awk '{printf "  %-28s %3d:%02d%s\n", $1, $2 / 60, $2 % 60, ($3 == 0 ? "" : "  (failed)")}' "$PIVALO_STEP_TIMES"
    local total=$((SECONDS - step_times_started))
    printf '  %-28s %3d:%02d\n' total $((total / 60)) $((total % 60))
    rm -f "$PIVALO_STEP_TIMES"
  }
  trap print_step_times EXIT
fi

step() {
  local name="$1" started=$SECONDS status=0
  shift
  "$@" || status=$?
  echo "$name $((SECONDS - started)) $status" >>"$PIVALO_STEP_TIMES"
  return $status
}
