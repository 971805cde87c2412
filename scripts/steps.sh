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
# Meanwhile a line every PROGRESS_SECONDS says how far it got: the latest
# "[n/N] ..." status line of ninja (meson-python builds with ninja too), or
# that it is still running. Each is one write to standard error, so it shows
# at once through a pipe too.
PROGRESS_SECONDS=${PROGRESS_SECONDS:-20}
quiet() {
  local log rc
  log=$(mktemp)
  { rc=0; "$@" 2>&1 </dev/null || rc=$?; echo "$rc" >"$log.rc"; } | progress_lines "$log.rc" 3>"$log"
  rc=$(cat "$log.rc")
  if [ "$rc" -ne 0 ]; then
    cat "$log" >&2
    echo "!! failed ($rc): $*" >&2
  fi
  rm -f "$log" "$log.rc"
  return "$rc"
}

# Copies standard input to descriptor 3 and prints the progress lines of
# quiet, until the command has ended (its status is in file $1) and nothing
# more comes: a process it left behind may hold the pipe open long after.
progress_lines() {
  local part line="" status="" shown_status="" started=$SECONDS shown=$SECONDS more=1
  while [ "$more" -eq 1 ]; do
    part=""
    if IFS= read -r -t 1 part; then
      line+=$part
      printf '%s\n' "$line" >&3
      if [[ $line =~ ^[[:space:]]*(\[[0-9]+/[0-9]+\].*) ]]; then status=${BASH_REMATCH[1]}; fi
      line=""
    elif [ $? -gt 128 ]; then
      line+=$part  # timed out inside a line: the rest comes later
      if [ -s "$1" ]; then
        [ -z "$line" ] || printf '%s\n' "$line" >&3
        more=0
      fi
    else
      line+=$part
      [ -z "$line" ] || printf '%s\n' "$line" >&3
      more=0
    fi
    if [ "$more" -eq 1 ] && [ $((SECONDS - shown)) -ge "$PROGRESS_SECONDS" ]; then
      if [ -n "$status" ] && [ "$status" != "$shown_status" ]; then
        echo "   $((SECONDS - started)) s: ${status:0:110}" >&2
        shown_status=$status
      else
        echo "   $((SECONDS - started)) s: still running${shown_status:+ (at ${shown_status%%]*}])}" >&2
      fi
      shown=$SECONDS
    fi
  done
}

# live command...: runs it with its output shown as it comes (through a pipe
# too); after PROGRESS_SECONDS without any, a line says it is still running.
live() {
  local rcfile rc
  rcfile=$(mktemp)
  { rc=0; "$@" 2>&1 </dev/null || rc=$?; echo "$rc" >"$rcfile"; } | pass_on "$rcfile"
  rc=$(cat "$rcfile")
  rm -f "$rcfile"
  return "$rc"
}

# Copies standard input to standard output character by character, with the
# lines of live, until the command has ended (its status is in file $1) and
# nothing more comes.
pass_on() {
  local c started=$SECONDS heard=$SECONDS line_open=0 status
  while :; do
    c=""
    if IFS= read -r -d '' -n 1 -t 1 c; then
      printf '%s' "$c"
      heard=$SECONDS
      if [ "$c" = $'\n' ]; then line_open=0; else line_open=1; fi
    else
      status=$?
      [ "$status" -gt 128 ] || { printf '%s' "$c"; break; }
      printf '%s' "$c"
      [ -z "$c" ] || { heard=$SECONDS; line_open=1; }
      [ ! -s "$1" ] || break
      if [ $((SECONDS - heard)) -ge "$PROGRESS_SECONDS" ]; then
        [ "$line_open" -eq 0 ] || { echo; line_open=0; }
        echo "   $((SECONDS - started)) s: still running" >&2
        heard=$SECONDS
      fi
    fi
  done
}
