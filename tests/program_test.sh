#!/usr/bin/env bash
# End-to-end tests of the gorvi executable. Each case lays out a fresh scratch
# folder (a real gorvi.in, sometimes a stale or odd gorvi.out), runs the
# program there, and checks that gorvi.out holds exactly the expected bytes,
# that the console stayed empty, that the exit status was 0, that gorvi.in is
# unchanged and that nothing else appeared in the folder.
#
# Usage: program_test.sh [--crlf] [--system-faults] [EMULATOR...] PROGRAM
#   PROGRAM          the program, absolute
#   EMULATOR         what runs it here, if anything (wine-run.sh and a loader,
#                    or qemu-user)
#   --crlf           expect CRLF line ends (a Windows build writes text mode)
#   --system-faults  also make real system faults on the running program:
#                    system-call faults with strace, file-size limits with
#                    prlimit, another user with setpriv. Natively, and under
#                    qemu-user, which passes each of the program's system
#                    calls to this kernel as the program makes it.
# A case whose tool or privilege is missing says so and is skipped; with
# GORVI_REQUIRE_ALL_TESTS=1 (as CI sets it) a skip counts as a failure.
set -u

eol=$'\n'
system_faults=0
while (($# > 0)); do
  case $1 in
    --crlf) eol=$'\r\n' ;;
    --system-faults) system_faults=1 ;;
    *) break ;;
  esac
  shift
done
(($# > 0)) || { echo "usage: $0 [--crlf] [--system-faults] [EMULATOR...] PROGRAM" >&2; exit 2; }
program=("$@")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# gorvi always exits 0, so a first run that does not means the program cannot
# run here at all: an emulator wrapper that exits 77 has said why in a line
# (a skip), anything else is a failure.
mkdir "$scratch/probe"
(cd "$scratch/probe" && "${program[@]}" </dev/null >/dev/null 2>"$scratch/probe.stderr")
probe_status=$?
if ((probe_status != 0)); then
  cat "$scratch/probe.stderr"
  ((probe_status == 77)) || echo "the program cannot run: exit status $probe_status"
  exit "$probe_status"
fi
rm -rf "$scratch/probe"
passed=0
failed=0
skipped=0

# Records a failed check of the current case; a case with any failed check
# counts once as failed.
fail() {
  echo "FAIL $case_name: $*"
  case_failed=1
}

# Starts a case: a fresh folder, made the current one.
begin() {
  case_name=$1
  case_failed=0
  dir=$scratch/$case_name
  mkdir -p "$dir" && cd "$dir" || exit 2
}

# Skips the current case, saying why in one line.
skip() {
  if [[ ${GORVI_REQUIRE_ALL_TESTS-} == 1 ]]; then
    echo "FAIL $case_name: cannot run: $*"
    failed=$((failed + 1))
  else
    echo "SKIP $case_name: $*"
    skipped=$((skipped + 1))
  fi
  cd "$scratch" || exit 2
}

# Runs the program in the current case folder with no console input; the
# console output is kept outside the folder.
run_program() {
  "${program[@]}" </dev/null >"$dir.stdout" 2>"$dir.stderr"
  status=$?
}

# Checks the run of the current case. $1 is the expected content of
# gorvi.out: an answer line without its line end, or "" for an empty file.
# A second argument "none" expects gorvi.out to be left as the case set it up.
finish() {
  local expected=$1 output_rule=${2-file}
  ((status == 0)) || fail "exit status $status"
  [[ ! -s $dir.stdout ]] || fail "stdout: $(head -c 200 "$dir.stdout")"
  [[ ! -s $dir.stderr ]] || fail "stderr: $(head -c 200 "$dir.stderr")"
  if [[ $output_rule == file ]]; then
    local want=$dir.want
    if [[ -n $expected ]]; then
      printf '%s%s' "$expected" "$eol" >"$want"
    else
      : >"$want"
    fi
    if [[ ! -f gorvi.out ]]; then
      fail "no gorvi.out"
    elif ! cmp -s gorvi.out "$want"; then
      fail "gorvi.out is $(od -An -c gorvi.out | head -c 200), want $(od -An -c "$want")"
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
  if ((case_failed)); then
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
  fi
  cd "$scratch" || exit 2
}

# Writes gorvi.in from printf-style text and keeps a copy to compare after.
write_input() {
  # shellcheck disable=SC2059 # the text is a printf format: its escapes make the bytes
  printf -- "$1" >gorvi.in
  cp gorvi.in "$dir.in-before"
}

# Input files as text: name | gorvi.in (printf format) | expected answer line.
# An empty answer means gorvi.out is left empty: no answer was computed.
text_cases=(
  'one-line|1 2 3 4 5\n|1 4'
  'one-number-per-line-with-blank-lines-and-tabs|\n\t1\n\n2\t\n \n3\n\n\t4\n\n5\n|1 4'
  'crlf-line-ends|1\r\n2\r\n3\r\n4\r\n5\r\n|1 4'
  'every-white-space-kind|\v\f 1\t2\r3\n4\v\f5|1 4'
  'sixth-number-ignored|1 2 3 4 5\n99\n|1 4'
  'trailing-text-ignored|1 2 3 4 5 and then some words\n|1 4'
  'fifth-number-directly-followed-by-text|1 2 3 4 5x|1 4'
  'no-final-line-break|1 2 3 4 5|1 4'
  'leading-plus-sign|+1 2 3 4 5\n|1 4'
  'leading-zeros|001 0002 3 04 05\n|1 4'
  'no-pair|5 6 1 2 10\n|-1'
  'negative-values|-5 -1 -5 -1 3\n|-1'
  'negative-divisor|1 2 3 4 -5\n|1 4'
  'divisor-zero-with-zero-total|0 5 0 5 0\n|0 0'
  'divisor-zero-without-zero-total|1 5 0 5 0\n|-1'
  'sum-wraps|2147483647 2147483647 0 1 2\n|2147483647 1'
  'minimum-values|-2147483648 0 0 -2147483648 -1\n|-2147483648 0'
  'empty-file||'
  'white-space-only| \n\t\n|'
  'four-numbers|1 2 3 4\n|'
  'word-before-fifth|1 2 3 four 5\n|'
  'sign-without-digits|1 2 3 4 -\n|'
  'double-sign|1 2 3 4 --5\n|'
  'decimal-point-before-fifth|1 2.5 3 4 5\n|'
  'above-32-bits|1 2 3 4 2147483648\n|'
  'below-32-bits|-2147483649 2 3 4 5\n|'
  'far-above-32-bits|99999999999999999999 2 3 4 5\n|'
  'hexadecimal-prefix|0x1 2 3 4 5\n|'
  'nul-byte-first|\x001 2 3 4 5\n|'
  'nul-byte-after-fifth|1 2 3 4 5\x00\x00\n|1 4'
  'utf8-byte-order-mark|\357\273\2771 2 3 4 5\n|'
  'utf16-text|\377\3761\x00 \x002\x00 \x003\x00 \x004\x00 \x005\x00|'
  'binary-garbage|\377\001\302\200\033[2J\177\n|'
)
for entry in "${text_cases[@]}"; do
  IFS='|' read -r name input expected <<<"$entry"
  begin "$name"
  write_input "$input"
  run_program
  finish "$expected"
done

begin huge-number-of-digits
write_input "1$(printf '%05000d' 0) 2 3 4 5\n"
run_program
finish ''

begin thousands-of-leading-zeros
write_input "$(printf '%05000d' 1) 2 3 4 5\n"
run_program
finish '1 4'

begin tens-of-megabytes-of-white-space
head -c 30000000 /dev/zero | tr '\0' ' ' >gorvi.in
printf '\n1 2 3 4 5\n' >>gorvi.in
run_program
finish '1 4'

begin longer-stale-output-replaced
write_input '1 2 3 4 5\n'
printf 'an earlier, much longer answer\nover two lines\n' >gorvi.out
run_program
finish '1 4'

begin stale-output-emptied-on-bad-input
write_input '1 2 x\n'
printf '7 7\n' >gorvi.out
run_program
finish ''

begin input-missing
run_program
finish ''

begin input-missing-stale-output-emptied
printf '7 7\n' >gorvi.out
run_program
finish ''

begin input-is-a-folder
mkdir gorvi.in
run_program
finish ''

begin output-is-a-folder
write_input '1 2 3 4 5\n'
mkdir gorvi.out
run_program
[[ -d gorvi.out && -z $(ls -A gorvi.out) ]] || fail "the gorvi.out folder was touched"
finish '' none

# Every write fails (disk full): still silent and exit 0.
begin output-on-a-full-device
write_input '1 2 3 4 5\n'
ln -s /dev/full gorvi.out
run_program
finish '' none

# The command line is ignored.
begin arguments-ignored
write_input '1 2 3 4 5\n'
"${program[@]}" --help -v extra </dev/null >"$dir.stdout" 2>"$dir.stderr"
status=$?
finish '1 4'

# gorvi.out the same file as gorvi.in, however linked: emptying it would
# destroy the input, so neither file is touched. name | how gorvi.out is made
# (a command, run in the case's folder).
# shellcheck disable=SC2016 # the commands expand when they run
same_file_cases=(
  'output-is-a-symbolic-link-to-input|ln -s gorvi.in gorvi.out'
  'output-is-a-hard-link-to-input|ln gorvi.in gorvi.out'
  'input-is-a-symbolic-link-to-output|mv gorvi.in gorvi.out && ln -s gorvi.out gorvi.in'
  'output-is-a-symbolic-link-by-a-longer-path|ln -s "$PWD/../$case_name/./gorvi.in" gorvi.out'
)
for entry in "${same_file_cases[@]}"; do
  IFS='|' read -r name link <<<"$entry"
  begin "$name"
  write_input '1 2 3 4 5\n'
  eval "$link"
  run_program
  finish '' none
done

# The fault cases below act on the program's own system calls and limits.
if ((!system_faults)); then
  echo "note: system-call faults, file-size limits and other users are checked on Linux builds only"
  echo "$passed passed, $failed failed, $skipped skipped"
  ((failed == 0))
  exit
fi

# Copies the program where any user may run it, for the cases that drop
# privileges (the build tree may sit in a folder only its owner can enter).
chmod 755 "$scratch"
mkdir "$scratch/bin"
cp "${program[-1]}" "$scratch/bin/"
program[-1]=$scratch/bin/$(basename "${program[-1]}")

# A coverage build writes its profile at exit; under a file-size limit or as
# another user it could not, and would say so on the console.
profile_discarded=()
[[ -n ${LLVM_PROFILE_FILE-} ]] && profile_discarded=(env LLVM_PROFILE_FILE=/dev/null)

strace_works=0
strace -o /dev/null true 2>/dev/null && strace_works=1
strace_missing="strace with working system-call tracing is needed (Debian: strace)"

# Runs the program under strace with the given filter and fault injection;
# the trace goes to $dir.trace, and a run stuck for a minute is ended.
# LeakSanitizer cannot work under a tracer, so a sanitized build skips its
# leak check there (the other cases make it).
run_program_under_strace() {
  ASAN_OPTIONS="${ASAN_OPTIONS-}:detect_leaks=0" timeout 60 strace -qq -o "$dir.trace" "$@" \
    "${program[@]}" </dev/null >"$dir.stdout" 2>"$dir.stderr"
  status=$?
  # strace's own note on a relative -P path is not the program's output.
  sed -i '/^strace: Requested path ".*" resolved into ".*"$/d' "$dir.stderr"
}

# Writes gorvi.in as 0 10 0 10 12 (answer 2 10) with the divisor 12 across
# the end of the first block that stdio reads (the file's I/O block size): a
# failing second read leaves "1" behind it, which taken as read would give
# the answer 10 10.
write_input_across_a_block() {
  write_input '0 10 0 10'
  local block_size
  block_size=$(stat -c %o gorvi.in)
  head -c $((block_size - 1 - 9)) /dev/zero | tr '\0' ' ' >>gorvi.in
  printf '12\n' >>gorvi.in
  cp gorvi.in "$dir.in-before"
}

# Read errors from the disk, injected into the program's real read() of
# gorvi.in: a number cut short must never be taken as read.
# name | which read of gorvi.in fails
read_error_cases=(
  'read-error-at-the-first-read|1'
  'read-error-inside-the-last-number|2'
)
for entry in "${read_error_cases[@]}"; do
  IFS='|' read -r name which_read <<<"$entry"
  begin "$name"
  ((strace_works)) || { skip "$strace_missing"; continue; }
  write_input_across_a_block
  run_program_under_strace -P "$(pwd -P)/gorvi.in" -e inject=read:error=EIO:when="$which_read"
  grep -q 'EIO.*(INJECTED)' "$dir.trace" || fail "no read error was injected"
  finish ''
done

begin read-error-control-the-same-input-without-a-fault
write_input_across_a_block
run_program
finish '2 10'

# Writes of the answer that fail: gorvi.out keeps nothing, never part of a
# line. name | gorvi.in | error of every write to gorvi.out
write_error_cases=(
  'write-fails-no-space|1 2 3 4 5\n|ENOSPC'
  'write-fails-quota|-2147483648 0 0 -2147483648 -1\n|EDQUOT'
  'write-fails-disk-error|5 6 1 2 10\n|EIO'
)
for entry in "${write_error_cases[@]}"; do
  IFS='|' read -r name input error <<<"$entry"
  begin "$name"
  ((strace_works)) || { skip "$strace_missing"; continue; }
  write_input "$input"
  run_program_under_strace -P "$(pwd -P)/gorvi.out" -e inject=write:error="$error"
  grep -q "$error.*(INJECTED)" "$dir.trace" || fail "no write error was injected"
  finish ''
done

# A file-size limit (RLIMIT_FSIZE) below the answer line: the write is cut
# short or fails, and SIGXFSZ must not end the process.
# name | gorvi.in | limit in bytes | expected gorvi.out
file_size_limit_cases=(
  'file-size-limit-zero|1 2 3 4 5\n|0|'
  'file-size-limit-two-bytes-of-a-long-line|-2147483647 -1 -2147483647 -2147483647 2\n|2|'
  'file-size-limit-one-byte-short|1 2 3 4 5\n|3|'
  'file-size-limit-one-byte-short-of-the-longest-line|-2147483648 2147483647 -2147483648 -1 -2147483648\n|22|'
  'file-size-limit-exactly-the-line|1 2 3 4 5\n|4|1 4'
)
for entry in "${file_size_limit_cases[@]}"; do
  IFS='|' read -r name input limit expected <<<"$entry"
  begin "$name"
  command -v prlimit >/dev/null || { skip "prlimit is needed (Debian: util-linux)"; continue; }
  write_input "$input"
  "${profile_discarded[@]}" prlimit --fsize="$limit" "${program[@]}" </dev/null \
    >"$dir.stdout" 2>"$dir.stderr"
  status=$?
  finish "$expected"
done

# gorvi.out a FIFO whose reader has gone by the time the answer is written:
# the write fails with EPIPE, and SIGPIPE must not end the process. The
# reader opens the FIFO and closes it at once; strace holds the program's
# write back until then.
begin output-is-a-pipe-whose-reader-went-away
if ((strace_works)); then
  write_input '1 2 3 4 5\n'
  mkfifo gorvi.out
  (exec 3<gorvi.out) &
  run_program_under_strace -P "$(pwd -P)/gorvi.out" -e inject=write:delay_enter=1000000
  wait
  grep -q 'EPIPE' "$dir.trace" || fail "the write did not meet a closed pipe: $(grep write "$dir.trace")"
  finish '' none
else
  skip "$strace_missing"
fi

# gorvi.out a hard link to gorvi.in, and the system cannot tell whether
# they are one file: the first stat-family call on one of the names fails,
# by descriptor or by name (the relative -P path matches both). Neither file
# may be touched. In the last case gorvi.in cannot be opened either (an
# injected EACCES), so it is compared by name.
# name | the file whose stat fails | error | more injection
stat_failure_cases=(
  'same-file-unknown-input-stat-fails|gorvi.in|EIO|'
  'same-file-unknown-output-stat-fails|gorvi.out|ESTALE|'
  'same-file-unknown-input-unopened-and-its-stat-fails|gorvi.in|ENOMEM|-e inject=openat:error=EACCES'
)
for entry in "${stat_failure_cases[@]}"; do
  IFS='|' read -r name failing error more <<<"$entry"
  begin "$name"
  ((strace_works)) || { skip "$strace_missing"; continue; }
  write_input '1 2 3 4 5\n'
  ln gorvi.in gorvi.out
  # shellcheck disable=SC2086 # $more is zero or two words
  run_program_under_strace -P "$failing" -e inject=%%stat:error="$error":when=1 $more
  grep -q "$error.*(INJECTED)" "$dir.trace" || fail "no stat error was injected: $(cat "$dir.trace")"
  finish '' none
done

# gorvi.in a FIFO, and gorvi.out a link to it: the comparison of the open
# files sees one file, so gorvi reads nothing and writes nothing into it,
# and ends at once, whatever the writer sent. The writer writes its input
# and leaves; the test keeps the FIFO open read-write meanwhile, so that what
# is in it afterwards can be read back. name | link | input
fifo_cases=(
  'fifo-input-symbolic-link-output-whole-line|ln -s gorvi.in gorvi.out|1 2 3 4 5\n'
  'fifo-input-symbolic-link-output-no-final-line-break|ln -s gorvi.in gorvi.out|1 2 3 4 5'
  'fifo-input-symbolic-link-output-short-input|ln -s gorvi.in gorvi.out|1 2 3'
  'fifo-input-hard-link-output-whole-line|ln gorvi.in gorvi.out|1 2 3 4 5\n'
  'fifo-input-hard-link-output-no-final-line-break|ln gorvi.in gorvi.out|1 2 3 4 5'
  'fifo-input-hard-link-output-short-input|ln gorvi.in gorvi.out|1 2 3'
)
for entry in "${fifo_cases[@]}"; do
  IFS='|' read -r name link input <<<"$entry"
  begin "$name"
  mkfifo gorvi.in
  $link
  # shellcheck disable=SC2059 # the input is a printf format: its escapes make the bytes
  printf "$input" >"$dir.sent"
  cat "$dir.sent" >gorvi.in &
  exec 3<>gorvi.in
  wait
  timeout 20 "${program[@]}" </dev/null >"$dir.stdout" 2>"$dir.stderr"
  status=$?
  ((status != 124)) || fail "still running after 20 s"
  timeout 1 cat <&3 >"$dir.left"
  exec 3<&-
  cmp -s "$dir.left" "$dir.sent" ||
    fail "the FIFO holds $(od -An -c "$dir.left"), want the input as sent, untouched"
  finish '' none
done

# Two runs at once in one folder, with gorvi.in changed between them: the
# first run's write is held back two seconds, the second's three. The first
# holds its lock on gorvi.out until it ends, so the second empties and
# writes gorvi.out only after it: gorvi.out holds one whole answer line.
begin two-runs-at-once-leave-one-whole-line
if ((strace_works)); then
  write_input '0 10 0 10 7\n'
  out_path=$(pwd -P)/gorvi.out
  ASAN_OPTIONS="${ASAN_OPTIONS-}:detect_leaks=0" timeout 60 strace -qq -o "$dir.first.trace" \
    -P "$out_path" -e inject=write:delay_enter=2000000 "${program[@]}" </dev/null \
    >"$dir.first.stdout" 2>"$dir.first.stderr" &
  sleep 0.5
  printf '1 2 3 4 5\n' >gorvi.in
  cp gorvi.in "$dir.in-before"
  run_program_under_strace -P "$out_path" -e inject=write:delay_enter=3000000
  wait
  case $(od -An -c gorvi.out | tr -s ' ') in
    ' 4 1 0 \n' | ' 1 4 \n') ;;
    *) fail "gorvi.out is $(od -An -c gorvi.out), want one whole line: 4 10 or 1 4" ;;
  esac
  [[ ! -s $dir.first.stdout && ! -s $dir.first.stderr ]] || fail "the first run printed"
  finish '' none
else
  skip "$strace_missing"
fi

# After a failed open of either file, no read or write system call is made
# on the standard input or output. name | set-up | expected gorvi.out
failed_open_cases=(
  'input-missing-nothing-read|printf "7 7\n" >gorvi.out|'
  'output-is-a-folder-nothing-read-or-written|printf "1 2 3 4 5\n" >gorvi.in; mkdir gorvi.out|folder'
)
for entry in "${failed_open_cases[@]}"; do
  IFS='|' read -r name setup expected <<<"$entry"
  begin "$name"
  ((strace_works)) || { skip "$strace_missing"; continue; }
  eval "$setup"
  [[ -e gorvi.in ]] && cp gorvi.in "$dir.in-before"
  # -y names each descriptor's file: a read or write on fd 0 or 1 that is
  # closed (no name) or is one of the data files fails the case; a coverage
  # build's profile, written at exit on whatever descriptor is free, does not.
  run_program_under_strace -y \
    -e trace=read,readv,pread64,preadv,preadv2,write,writev,pwrite64,pwritev,pwritev2
  on_the_streams='^[a-z0-9]+\((0|1)(<[^>]*/gorvi\.(in|out)>)?,'
  if grep -q -E "$on_the_streams" "$dir.trace"; then
    fail "a read or write on a stream whose file did not open: $(grep -E "$on_the_streams" "$dir.trace" | head -3)"
  fi
  if [[ $expected == folder ]]; then
    [[ -d gorvi.out && -z $(ls -A gorvi.out) ]] || fail "the gorvi.out folder was touched"
    finish '' none
  else
    finish "$expected"
  fi
done

# gorvi.out a regular file that cannot be emptied (an injected ftruncate
# failure, as on an append-only file), and in the second case not examined
# either (its second stat fails): the answer must not follow its old
# content, so nothing is written. name | injections on gorvi.out
unemptiable_cases=(
  'output-that-cannot-be-emptied-is-left-as-it-was|-e inject=ftruncate:error=EPERM'
  'output-that-cannot-be-emptied-nor-examined-is-left-as-it-was|-e inject=ftruncate:error=EIO -e inject=%%stat:error=EIO:when=2'
)
for entry in "${unemptiable_cases[@]}"; do
  IFS='|' read -r name injections <<<"$entry"
  begin "$name"
  ((strace_works)) || { skip "$strace_missing"; continue; }
  write_input '1 2 3 4 5\n'
  printf 'an earlier answer\n' >gorvi.out
  cp gorvi.out "$dir.out-before"
  # shellcheck disable=SC2086 # the injections are several words
  run_program_under_strace -P gorvi.out $injections
  grep -q 'ftruncate.*(INJECTED)' "$dir.trace" || fail "no ftruncate error was injected"
  cmp -s gorvi.out "$dir.out-before" || fail "gorvi.out is $(od -An -c gorvi.out | head -c 200)"
  finish '' none
done

# gorvi.in exists but cannot be opened (an injected EACCES, as for a file
# its user may not read): it is compared with gorvi.out by name. A separate
# gorvi.out is emptied; a gorvi.out linked to it is not touched.
# name | how gorvi.out is made | expected gorvi.out ("none": as it was)
unopenable_input_cases=(
  'unopenable-input-separate-output-emptied|printf "7 7\n" >gorvi.out|'
  'unopenable-input-linked-output-untouched|ln gorvi.in gorvi.out|none'
)
for entry in "${unopenable_input_cases[@]}"; do
  IFS='|' read -r name make_output expected <<<"$entry"
  begin "$name"
  ((strace_works)) || { skip "$strace_missing"; continue; }
  write_input '1 2 3 4 5\n'
  eval "$make_output"
  run_program_under_strace -P gorvi.in -e inject=openat:error=EACCES
  grep -q 'EACCES.*(INJECTED)' "$dir.trace" || fail "no open error was injected"
  if [[ $expected == none ]]; then
    finish '' none
  else
    finish "$expected"
  fi
done

# Permissions as an ordinary user sees them. As root the program runs as
# nobody (setpriv), since root may read and write anything.
# name | mode of gorvi.in | mode of gorvi.out, or "absent" | mode of the folder | expected
# "absent" as the expected answer means no gorvi.out may appear.
as_user=()
if ((EUID == 0)); then
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
permission_cases=(
  'read-only-input-is-answered|444|absent|777|1 4'
  'write-only-output-is-answered-and-replaced|444|222|555|1 4'
  'unreadable-input-leaves-output-empty|000|absent|777|'
  'unwritable-folder-gets-nothing-written|444|absent|555|absent'
)
for entry in "${permission_cases[@]}"; do
  IFS='|' read -r name input_mode output_mode folder_mode expected <<<"$entry"
  begin "$name"
  if ((EUID == 0)) && ! setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
    skip "as root, dropping to the user nobody needs setpriv (Debian: util-linux)"
    continue
  fi
  write_input '1 2 3 4 5\n'
  [[ $output_mode == absent ]] || printf 'a stale answer that must go\n' >gorvi.out
  [[ $output_mode == absent ]] || chmod "$output_mode" gorvi.out
  chmod "$input_mode" gorvi.in
  chmod "$folder_mode" .
  "${profile_discarded[@]}" "${as_user[@]}" "${program[@]}" </dev/null \
    >"$dir.stdout" 2>"$dir.stderr"
  status=$?
  chmod 755 .
  chmod 644 gorvi.in
  [[ -e gorvi.out ]] && chmod 644 gorvi.out
  if [[ $expected == absent ]]; then
    [[ ! -e gorvi.out ]] || fail "gorvi.out was created"
    finish '' none
  else
    finish "$expected"
  fi
done

echo "$passed passed, $failed failed, $skipped skipped"
((failed == 0))
