#!/usr/bin/env bash
# The fault sweep, in the spirit of SQLite's I/O-error tests: every system
# call that the program makes on gorvi.in or gorvi.out is made to fail, at
# each of its occurrences, with each error that fits it, and every run must
# leave the files sound.
#
# The fault points come from the program itself, not from a list here: for
# each scenario and each of the two files, one clean run is traced with
# strace (-P FILE: only the calls that name the file or use a descriptor open
# on it), and each call it made, with its occurrence N, is then failed alone
# (strace -e inject=CALL:error=ERRNO:when=N, counted among the same calls).
# A call that the program comes to make is swept without touching this file.
#
# After every run: exit status 0; nothing on the console; gorvi.in byte for
# byte as before; nothing else in the folder; and gorvi.out one of: the
# whole right answer line, empty, or exactly as it was before the run; never
# part of a line or another answer. Where the README's table of faults
# decides which of the three, that one is required (see expected_outcome).
#
# Usage: fault_sweep.sh [EMULATOR...] PROGRAM   (Linux builds, native or
# under qemu-user, which passes the program's calls to this kernel)
# shellcheck source=tests/program/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

strace_works || harness_skip_all "$strace_missing"

# The errors each call is failed with: EIO for every call, and those that the
# call itself can meet.
errors_for() {
  case $1 in
    write | writev | pwrite64 | pwritev | pwritev2) echo EIO ENOSPC EDQUOT EFBIG ;;
    open | openat | openat2 | creat) echo EIO EACCES ENOENT EROFS EMFILE ;;
    fcntl | fcntl64) echo EIO ENOLCK EINTR EDEADLK ;;
    ftruncate | ftruncate64) echo EIO EPERM EROFS ;;
    *stat*) echo EIO ENOMEM ESTALE EOVERFLOW ;;
    lseek | _llseek) echo EIO ESPIPE EOVERFLOW ;;
    dup2 | dup3) echo EIO EMFILE EBUSY EINTR ;;
    close) echo EIO EINTR ;;
    *) echo EIO ;;
  esac
}

# What the README's table of faults says a failed call leaves in gorvi.out,
# where it decides: "answered", "empty" or "untouched"; "any" where the
# call's failure is handled inside the C library and any of the three is
# sound. $1 scenario, $2 file, $3 call.
expected_outcome() {
  local scenario=$1 file=$2 call=$3
  if [[ $scenario == output-is-a-hard-link-to-input ]]; then
    echo untouched  # gorvi.out is gorvi.in: neither is touched
    return
  fi
  case $file:$call in
    gorvi.in:open*) echo empty ;;         # gorvi.in unreadable: empty
    gorvi.in:read* | gorvi.in:pread*) echo empty ;;  # a read error: empty
    gorvi.out:open*) echo untouched ;;    # gorvi.out cannot be created: not written
    gorvi.out:ftruncate*) echo untouched ;;  # cannot be emptied: left as it was
    gorvi.out:fcntl*) echo answered ;;    # locks refused: the run goes on without one
    gorvi.out:write* | gorvi.out:pwrite*) echo empty ;;  # the write fails: empty
    *) echo any ;;
  esac
}

# Writes gorvi.in as 0 10 0 10 12 (answer 2 10) with the divisor 12 across
# the end of the first block that stdio reads (the file's I/O block size): it
# is read in two reads, and a failing second read leaves "1" behind it, which
# taken as read would give the answer 10 10.
write_input_across_a_block() {
  printf '0 10 0 10' >gorvi.in
  local block_size
  block_size=$(stat -c %o gorvi.in)
  head -c $((block_size - 1 - 9)) /dev/zero | tr '\0' ' ' >>gorvi.in
  printf '12\n' >>gorvi.in
  cp gorvi.in "$dir.in-before"
}

# The scenarios: each lays out the case folder, and sets `answer`, the right
# answer line.
scenarios=(separate-files output-is-a-hard-link-to-input)
set_up() {
  case $1 in
    separate-files)
      write_input_across_a_block
      printf 'an earlier answer\n' >gorvi.out
      answer='2 10'
      ;;
    output-is-a-hard-link-to-input)
      write_input '1 2 3 4 5\n'
      ln gorvi.in gorvi.out
      answer='1 4'
      ;;
  esac
  if [[ -e gorvi.out ]]; then
    cp gorvi.out "$dir.out-before"
  fi
}

# What the run left in gorvi.out: answered, empty, untouched, or a
# description of anything else.
outcome() {
  if [[ -e $dir.out-before ]] && cmp -s gorvi.out "$dir.out-before"; then
    echo untouched
  elif [[ ! -e $dir.out-before && ! -e gorvi.out ]]; then
    echo untouched
  elif [[ ! -e gorvi.out ]]; then
    echo "gone"
  elif expected_output "$answer" | cmp -s gorvi.out -; then
    echo answered
  elif [[ ! -s gorvi.out ]]; then
    echo empty
  else
    echo "another content: $(od -An -c gorvi.out | head -c 120)"
  fi
}

# The checks of every run of the sweep. $1 is the expected outcome.
check_run() {
  local expected=$1 left
  ((status == 0)) || fail "exit status $status"
  [[ ! -s $dir.stdout ]] || fail "stdout: $(head -c 200 "$dir.stdout")"
  [[ ! -s $dir.stderr ]] || fail "stderr: $(head -c 200 "$dir.stderr")"
  cmp -s gorvi.in "$dir.in-before" || fail "gorvi.in was changed"
  local extra
  extra=$(find . -mindepth 1 -maxdepth 1 ! -name gorvi.in ! -name gorvi.out)
  [[ -z $extra ]] || fail "unexpected files: $extra"
  left=$(outcome)
  case $left in
    answered | empty | untouched) ;;
    *) fail "gorvi.out: $left" ;;
  esac
  if [[ $expected != any && $left != "$expected" ]]; then
    fail "gorvi.out $left, want $expected"
  fi
  run_left=$left
}

fault_points=0
for scenario in "${scenarios[@]}"; do
  for file in gorvi.in gorvi.out; do
    # The clean run: the calls on this file, in order, each with its
    # occurrence among the calls of its name.
    begin "$scenario-$file-clean-run"
    set_up "$scenario"
    # shellcheck disable=SC2046 # calls_on gives several words
    run_program_under_strace $(calls_on "$file")
    check_run "$([[ $scenario == separate-files ]] && echo answered || echo untouched)"
    case_end
    calls=()
    while IFS= read -r call; do
      calls+=("$call")
    done < <(sed -n 's/^\([a-z_0-9]*\)(.*/\1/p' "$dir.trace")
    cd "$scratch" || exit 2
    ((${#calls[@]} > 0)) || { begin "$scenario-$file-calls"; fail "the clean run made no call on $file"; case_end; }

    declare -A seen=()
    for call in "${calls[@]}"; do
      occurrence=$((${seen[$call]:-0} + 1))
      seen[$call]=$occurrence
      for error in $(errors_for "$call"); do
        fault_points=$((fault_points + 1))
        begin "$scenario-$file-$call-$occurrence-$error"
        set_up "$scenario"
        # shellcheck disable=SC2046 # calls_on gives several words
        run_program_under_strace $(calls_on "$file") -e inject="$call:error=$error:when=$occurrence"
        grep -q "^$call(.*$error .*(INJECTED)" "$dir.trace" || fail "no $error was injected into $call #$occurrence"
        expected=$(expected_outcome "$scenario" "$file" "$call")
        check_run "$expected"
        printf '%-32s %-9s %-11s #%d %-9s -> %s\n' "$scenario" "$file" "$call" "$occurrence" "$error" "$run_left"
        case_end
        cd "$scratch" || exit 2
      done
    done
    unset seen
  done
done
echo "fault points swept: $fault_points"

# Two faults at once, which the sweep of single faults cannot make.
# name | set-up | strace options (two injections) | expected gorvi.out
# "none": as the set-up left it.
double_fault_cases=(
  # gorvi.in cannot be opened and its stat fails: whether gorvi.out (a hard
  # link to it) is gorvi.in cannot be told, so neither is touched.
  'input-unopened-and-its-stat-fails-hard-link|ln gorvi.in gorvi.out|-P gorvi.in -e inject=openat:error=EACCES -e inject=%%stat:error=ENOMEM:when=1|none'
  # gorvi.out cannot be emptied, nor examined to tell a regular file from a
  # pipe: the answer must not follow its old content, so nothing is written.
  'output-cannot-be-emptied-nor-examined|printf "an earlier answer\n" >gorvi.out|-P gorvi.out -e inject=ftruncate:error=EIO -e inject=%%stat:error=EIO:when=2|none'
)
for entry in "${double_fault_cases[@]}"; do
  IFS='|' read -r name setup options expected <<<"$entry"
  begin "$name"
  write_input '1 2 3 4 5\n'
  eval "$setup"
  cp gorvi.out "$dir.out-before"
  # shellcheck disable=SC2086 # the options are several words
  run_program_under_strace $options
  (($(grep -c '(INJECTED)' "$dir.trace") == 2)) || fail "not both faults were injected: $(cat "$dir.trace")"
  cmp -s gorvi.out "$dir.out-before" || fail "gorvi.out is $(od -An -c gorvi.out | head -c 200)"
  finish '' none
done

harness_end
