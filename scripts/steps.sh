# shellcheck shell=bash
# Progress lines for the scripts, sourced by them: one line per step saying
# what it does and about how long it takes, then how long it took. A step's
# own output (compiler lines, apt, pip) is kept in a log and shown only when
# the step fails. Everything goes to standard error, so a script's standard
# output stays its result.

step_started=$SECONDS

# step "what it does" "about how long"
step() {
  echo "== $1 ($2)" >&2
  step_started=$SECONDS
}

# The time since the last step line.
step_done() {
  local s=$((SECONDS - step_started))
  if [ "$s" -ge 60 ]; then
    echo "   done in $((s / 60)) min $((s % 60)) s" >&2
  else
    echo "   done in $s s" >&2
  fi
}

# quiet command...: runs it with its output in a log, shown when it fails.
quiet() {
  local log rc=0
  log=$(mktemp)
  "$@" >"$log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    cat "$log" >&2
    echo "!! failed ($rc): $*" >&2
  fi
  rm -f "$log"
  return "$rc"
}
