# Sourced by the Wine tests that run as a user whose name is Cyrillic, so that the profile and
# every file a run touches lie under a non-ASCII path. The caller sets `suite` (the name its
# failures start with), `exe` (the Windows program) and `here` (this folder).
#
#   make_profile          a prefix of this test's own, made for the user Иван; sets WINEPREFIX,
#                         profile (its Unix path), winprofile (its Windows path), state (the
#                         program's state folder) and work (a scratch folder); all are removed
#                         when the test ends
#   start_gateway BIN [ARG...]  the Linux fake gateway; sets base
#   run NAME ARG...       the program's console run; its output in $work/NAME, its exit code
#                         returned
#   no_warning NAME       the run warned of nothing
#   show NAME, fail TEXT...

user=Иван
export USER=$user LOGNAME=$user WINEDEBUG=-all
gateway_pid=""
fail() {
  echo "$suite: $*"
  exit 1
}
finish_profile() {
  [ -n "$gateway_pid" ] && kill "$gateway_pid" 2>/dev/null
  wineserver -k 2>/dev/null
  rm -rf "$WINEPREFIX" "$work"
}

make_profile() {
  # Wine names the profile after the Unix user name.
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/trovane-wine-cyrillic.XXXXXX")
  export WINEPREFIX
  work=$(mktemp -d "${TMPDIR:-/tmp}/trovane-cyrillic.XXXXXX")
  trap finish_profile EXIT
  timeout -k 10 300 wine wineboot -i >/dev/null 2>&1 </dev/null || fail "the prefix could not be made"
  wineserver -w
  profile="$WINEPREFIX/drive_c/users/$user"
  [ -d "$profile" ] || fail "Wine made no profile for $user: $(ls "$WINEPREFIX/drive_c/users")"
  winprofile="C:\\users\\$user"
  state="$profile/AppData/Roaming/trovane-setup"
}

start_gateway() {
  local bin=$1
  shift
  [ -x "$bin" ] || fail "no fake gateway at $bin (build the linux preset first)"
  "$bin" "$@" >"$work/gateway" 2>&1 &
  gateway_pid=$!
  base=""
  for _ in $(seq 1 100); do
    base=$(grep -Eo 'http://127\.0\.0\.1:[0-9]+' "$work/gateway" | head -1)
    [ -n "$base" ] && return
    sleep 0.1
  done
  fail "the fake gateway printed no address: $(cat "$work/gateway")"
}

run() {
  local name=$1
  shift
  timeout -k 10 300 "$here/wine-run" "$exe" --cli "$@" 2>&1 </dev/null | tr -d '\r' >"$work/$name"
  return "${PIPESTATUS[0]}"
}

show() { printf '%s\n' "--- $1:" && cat "$work/$1"; }

no_warning() {
  if grep -q '^  ! ' "$work/$1"; then
    show "$1"
    fail "$1 warned"
  fi
}
