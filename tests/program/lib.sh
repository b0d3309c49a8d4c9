# shellcheck shell=bash
# What the end-to-end tests of the gorvi executable share, sourced by each
# group of cases in this folder. A case lays out a fresh scratch folder (a
# real gorvi.in, sometimes a stale or odd gorvi.out), runs the program there,
# and checks that gorvi.out holds exactly the expected bytes, that the
# console stayed empty, that the exit status was 0, that gorvi.in is
# unchanged and that nothing else appeared in the folder.
#
# Usage of every group: GROUP.sh [--crlf] [EMULATOR...] PROGRAM
#   PROGRAM    the program, absolute
#   EMULATOR   what runs it here, if anything (wine-run.sh and a loader, or
#              qemu-user); under qemu-user every system call of the program
#              reaches this kernel as the program makes it, so real faults
#              made here reach the program
#   --crlf     expect CRLF line ends (a Windows build writes text mode)

# shellcheck source=tests/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../harness.sh"

eol=$'\n'
if [[ ${1-} == --crlf ]]; then
  eol=$'\r\n'
  shift
fi
(($# > 0)) || { echo "usage: $0 [--crlf] [EMULATOR...] PROGRAM" >&2; exit 2; }
program=("$@")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# gorvi always exits 0, so a first run that does not means the program cannot
# run here at all: an emulator wrapper that exits 77 has said why in a line
# (a skip, also where every test is required: a kernel that refuses 32-bit
# programs is the machine's own limit), anything else is a failure.
mkdir "$scratch/probe"
(cd "$scratch/probe" && "${program[@]}" </dev/null >/dev/null 2>"$scratch/probe.stderr")
probe_status=$?
if ((probe_status != 0)); then
  cat "$scratch/probe.stderr"
  ((probe_status == 77)) || echo "the program cannot run: exit status $probe_status"
  exit "$probe_status"
fi
rm -rf "$scratch/probe"

# Starts a case: a fresh folder, made the current one.
begin() {
  case_begin "$1"
  dir=$scratch/$case_name
  mkdir -p "$dir" && cd "$dir" || exit 2
}

# Skips the current case (see harness.sh) and leaves its folder.
skip_case() {
  skip "$@"
  cd "$scratch" || exit 2
}

# Writes gorvi.in from printf-style text and keeps a copy to compare after.
write_input() {
  # shellcheck disable=SC2059 # the text is a printf format: its escapes make the bytes
  printf -- "$1" >gorvi.in
  cp gorvi.in "$dir.in-before"
}

# Runs the program in the current case folder with no console input; the
# console output is kept outside the folder.
run_program() {
  "${program[@]}" </dev/null >"$dir.stdout" 2>"$dir.stderr"
  status=$?
}

# The same, behind the given command words (prlimit, setpriv, ...).
run_program_behind() {
  "$@" "${program[@]}" </dev/null >"$dir.stdout" 2>"$dir.stderr"
  status=$?
}

# The content of gorvi.out as the expected answer line makes it: the line
# and its line end, or nothing for "".
expected_output() {
  if [[ -n $1 ]]; then
    printf '%s%s' "$1" "$eol"
  fi
}

# Checks the run of the current case and ends it. $1 is the expected content
# of gorvi.out: an answer line without its line end, or "" for an empty
# file. A second argument "none" expects gorvi.out to be left as the case set
# it up.
finish() {
  local expected=$1 output_rule=${2-file}
  ((status == 0)) || fail "exit status $status"
  [[ ! -s $dir.stdout ]] || fail "stdout: $(head -c 200 "$dir.stdout")"
  [[ ! -s $dir.stderr ]] || fail "stderr: $(head -c 200 "$dir.stderr")"
  if [[ $output_rule == file ]]; then
    expected_output "$expected" >"$dir.want"
    if [[ ! -f gorvi.out ]]; then
      fail "no gorvi.out"
    elif ! cmp -s gorvi.out "$dir.want"; then
      fail "gorvi.out is $(od -An -c gorvi.out | head -c 200), want $(od -An -c "$dir.want")"
    fi
  fi
  if [[ -e $dir.in-before ]] && ! cmp -s gorvi.in "$dir.in-before"; then
    fail "gorvi.in was changed"
  fi
  local extra=() file
  for file in .* *; do
    [[ -e $file || -L $file ]] || continue
    case $file in . | .. | gorvi.in | gorvi.out) ;; *) extra+=("$file") ;; esac
  done
  ((${#extra[@]} == 0)) || fail "unexpected files: ${extra[*]}"
  case_end
  cd "$scratch" || exit 2
}

# --- Real system faults (Linux builds, native or under qemu-user) ---

# A coverage build writes its profile at exit; under a file-size limit, as
# another user or under a fault it could not, and would say so on the
# console.
# shellcheck disable=SC2034 # read by the groups that set limits or users
if [[ -n ${LLVM_PROFILE_FILE-} ]]; then
  profile_discarded=(env LLVM_PROFILE_FILE=/dev/null)
else
  profile_discarded=()
fi

# shellcheck disable=SC2034 # read by the groups that use strace
strace_missing="strace with working system-call tracing is needed (Debian: strace)"
strace_works() {
  strace -o /dev/null true 2>/dev/null
}

# The strace options that select the calls on FILE (in the current folder):
# by the name the program opens it with, and by the absolute path that a
# descriptor open on it shows. strace resolves a relative name only if the
# file exists when it starts, so both are given.
calls_on() {
  echo "-P $1 -P $(pwd -P)/$1"
}

# Runs the program under strace with the given options (filters, fault
# injection); the trace goes to $dir.trace, and a run stuck for a minute is
# ended. Its exit status is in $status and is the function's own, for a run
# in the background. LeakSanitizer cannot work under a tracer, so a
# sanitized build skips its leak check there (the other cases make it).
run_program_under_strace() {
  ASAN_OPTIONS="${ASAN_OPTIONS-}:detect_leaks=0" timeout 60 \
    strace -qq -o "$dir.trace" "$@" "${program[@]}" </dev/null >"$dir.stdout" 2>"$dir.stderr"
  status=$?
  # strace's own note on a relative -P path is not the program's output.
  sed -i '/^strace: Requested path ".*" resolved into ".*"$/d' "$dir.stderr"
  return "$status"
}

# --- Waiting for an event, not for time ---
# wait_until runs a check up to $looks times, 0.01 s apart, until it holds,
# and prints what the check that held printed: a bound on the looks, so
# that a loaded machine only makes the wait longer. False when the event
# never came, which the case then reports.
looks=6000
wait_until() {
  local look
  for ((look = 0; look < looks; look++)); do
    "$@" && return 0
    sleep 0.01
  done
  return 1
}

# Whether TRACE (strace's -o file) says the program stopped on SIGSTOP.
stopped_in_trace() {
  grep -q '^--- stopped by SIGSTOP ---$' "$1" 2>/dev/null
}

# Whether /proc/locks shows a POSIX write lock on FILE, KIND held or
# waiting (a process waiting to take it); prints the pid it names.
lock_on() {
  local file=$1 arrow='' inode line
  [[ $2 == waiting ]] && arrow='-> '
  inode=$(stat -c %i "$file" 2>/dev/null) || return 1
  line=$(grep -E -m 1 "^[0-9]+: ${arrow}POSIX +ADVISORY +WRITE +[0-9]+ [0-9a-f]+:[0-9a-f]+:$inode " /proc/locks) ||
    return 1
  awk '{ print $(NF - 3) }' <<<"$line"
}

# Prints the pid of the program strace runs in the current folder (the
# process here whose parent is strace); false when there is none.
traced_program_here() {
  local process here parent
  here=$(pwd -P)
  for process in /proc/[0-9]*; do
    [[ $(readlink "$process/cwd" 2>/dev/null) == "$here" ]] || continue
    parent=$(awk '{ print $4 }' "$process/stat" 2>/dev/null) || continue
    [[ $(cat "/proc/$parent/comm" 2>/dev/null) == strace ]] || continue
    echo "${process#/proc/}"
    return 0
  done
  return 1
}

# Copies the program where any user may run it, for the cases that drop
# privileges: the build tree may sit in a folder only its owner can enter,
# and the umask may keep others out of what is copied.
program_for_any_user() {
  chmod 755 "$scratch"
  mkdir -p "$scratch/bin"
  chmod 755 "$scratch/bin"
  cp "${program[-1]}" "$scratch/bin/"
  program[-1]=$scratch/bin/$(basename "${program[-1]}")
  chmod 755 "${program[-1]}"
}
