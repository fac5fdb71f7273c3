# Shared by the fake package managers and tools: appends one line to $FAKE_LOG with the
# program's name and each argument after a tab, so tests see the argument vector.

fake_record() {
  [ -n "${FAKE_LOG:-}" ] || return 0
  {
    printf '%s' "$1"
    shift
    for a in "$@"; do printf '\t%s' "$a"; done
    printf '\n'
  } >>"$FAKE_LOG"
}
