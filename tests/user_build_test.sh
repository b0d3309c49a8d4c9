#!/usr/bin/env bash
# gorvi builds and runs on a machine with CMake, Ninja and a C++ compiler and
# none of the test tools, as the README promises: a copy of the sources is
# built as a user builds it, in a private mount namespace where the test
# tools are made unfindable. An overlay on /usr hides every file of their
# Debian packages (GoogleTest, cvc5, the proof's Python modules,
# gdb-multiarch, strace, lintian), once with Python 3 still there and once with Python 3 gone too.
# In each: the example workflow prints "4 10", the proof of the release
# build is a test skipped with its reason, a plain `cmake -S . -B build`
# makes an optimised gorvi, the one-line g++ build makes a gorvi, and a
# shipping build of a processor the proof does not know still configures.
#
# Usage: user_build_test.sh SOURCE_DIR
#   (internally: user_build_test.sh --inside VARIANT COPY SCRATCH)
# shellcheck source=tests/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"

# The test tools: the Debian packages the README adds for the tests, as far
# as they can change what configure finds.
tool_packages=(libgtest-dev libgmock-dev googletest cvc5 python3-z3 python3-capstone python3-unicorn
               python3-pyelftools python3-pefile gdb-multiarch strace lintian)
python_packages=(python3 python3-minimal python3.11 python3.11-minimal)

# What a user's shell has: no variable of the tests or of CI.
as_user() {
  env -i HOME="$scratch/home" PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 "$@"
}

# Inside the namespace, with the tools hidden: every case on the copy.
inside() {
  local variant=$1 copy=$2 log
  case_begin "$variant: the test tools are hidden"
  if [[ -e /usr/bin/cvc5 || -e /usr/bin/gdb-multiarch || -e /usr/include/gtest/gtest.h ]] ||
    /usr/bin/python3 -c 'import z3' 2>/dev/null; then
    fail "cvc5, gdb-multiarch, GoogleTest or z3 is still there"
  fi
  if [[ $variant == without-python ]] && as_user sh -c 'command -v python3' >/dev/null; then
    fail "python3 is still there: $(as_user sh -c 'command -v python3')"
  fi
  case_end
  ((harness_failed == 0)) || return

  case_begin "$variant: the example workflow prints 4 10"
  log=$scratch/$variant-example.log
  if ! (cd "$copy" && as_user cmake --workflow --preset example) >"$log" 2>&1; then
    tail -n 30 "$log"
    fail "the example workflow fails"
  elif [[ $(cat "$copy/build/release/example/gorvi.out") != "4 10" ]]; then
    fail "gorvi.out holds: $(cat "$copy/build/release/example/gorvi.out")"
  fi
  quote 'machine-code proof|proof_machine_code' "$log"
  case_end

  case_begin "$variant: the release build's proof is skipped with its reason"
  log=$scratch/$variant-ctest.log
  (cd "$copy" && as_user ctest --test-dir build/release -R '^proof_machine_code$' -V) >"$log" 2>&1
  quote 'not run here|tests passed|Skipped' "$log"
  grep -q 'proof_machine_code .*Skipped' "$log" || fail "proof_machine_code is not skipped: $(tail -n 5 "$log")"
  grep -q 'not run here: the machine-code proof needs' "$log" || fail "no reason given"
  case_end

  case_begin "$variant: a plain build makes an optimised gorvi"
  log=$scratch/$variant-plain.log
  if ! (cd "$copy" && as_user cmake -S . -B build/plain && as_user cmake --build build/plain) >"$log" 2>&1; then
    tail -n 30 "$log"
    fail "the plain build fails"
  else
    grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$copy/build/plain/CMakeCache.txt" || fail "not a Release build"
    answer_of "$copy/build/plain/gorvi"
  fi
  case_end

  case_begin "$variant: the one-line g++ build"
  if ! (cd "$copy" && as_user g++ -std=c++20 -O2 -o gorvi src/*.cpp); then
    fail "g++ fails"
  else
    answer_of "$copy/gorvi"
  fi
  case_end

  case_begin "$variant: a shipping build of a processor the proof does not know configures"
  log=$scratch/$variant-riscv64.log
  if ! as_user cmake -S "$copy" -B "$scratch/$variant-riscv64" -G Ninja -DCMAKE_SYSTEM_NAME=Linux \
    -DCMAKE_SYSTEM_PROCESSOR=riscv64 -DCMAKE_CROSSCOMPILING_EMULATOR=/bin/true \
    -DGORVI_PROVE_MACHINE_CODE=ON >"$log" 2>&1; then
    tail -n 20 "$log"
    fail "configure stops"
  fi
  quote 'proof_machine_code|No ELF machine' "$log"
  case_end
}

# The lines of a nested run's log that match a pattern, quoted ("  | "), so
# that what they say is not taken for this test's own words.
quote() {
  grep -E "$1" "$2" | awk '{ print "  | " $0 }'
}

# The program at $1, run on the example in a fresh folder, answers 4 10.
answer_of() {
  local run
  run=$(mktemp -d "$scratch/run-XXXXXX")
  cp "$copy/examples/gorvi.in" "$run/"
  (cd "$run" && "$1" </dev/null)
  [[ $(cat "$run/gorvi.out" 2>/dev/null) == "4 10" ]] || fail "$1 answers: $(cat "$run/gorvi.out" 2>/dev/null)"
}

# An overlay on /usr whose upper layer holds a whiteout for each file of the
# packages given, and for each of their folders that holds nothing else:
# there they are not, as if never installed (a folder z3 left with nothing
# but Python's compiled copies would still import, as a namespace package).
hide() {
  local upper=$1 package path entry
  shift
  local -A hidden=()
  local listed=() folders=()
  mapfile -t listed < <(for package in "$@"; do dpkg-query -L "$package" 2>/dev/null; done |
    sed -e 's|^/bin/|/usr/bin/|' -e 's|^/lib/|/usr/lib/|' | grep '^/usr/.' | sort -u)
  for path in "${listed[@]}"; do
    if [[ -L $path || -f $path ]]; then
      hidden[$path]=1
    elif [[ -d $path ]]; then
      folders+=("$path")
    fi
  done
  # The deepest folders first, so that a folder of hidden folders is hidden.
  mapfile -t folders < <(printf '%s\n' "${folders[@]}" | awk -F/ '{ print NF, $0 }' | sort -rn | cut -d' ' -f2-)
  for path in "${folders[@]}"; do
    local all_hidden=1
    for entry in "$path"/* "$path"/.[!.]*; do
      [[ -e $entry || -L $entry ]] || continue
      # __pycache__: Python's compiled copies, which go with the package.
      [[ -n ${hidden[$entry]-} || ${entry##*/} == __pycache__ ]] || { all_hidden=0; break; }
    done
    ((all_hidden)) && hidden[$path]=1
  done
  mkdir -p "$upper/data" "$upper/work"
  for path in "${!hidden[@]}"; do
    [[ -z ${hidden[$(dirname "$path")]-} ]] || continue  # its folder is hidden whole
    mkdir -p "$upper/data$(dirname "${path#/usr}")"
    mknod "$upper/data${path#/usr}" c 0 0
  done
  mount -t overlay gorvi-user-build -o "lowerdir=/usr,upperdir=$upper/data,workdir=$upper/work" /usr
}

if [[ ${1-} == --inside ]]; then
  variant=$2 copy=$3 scratch=$4
  packages=("${tool_packages[@]}")
  [[ $variant == without-python ]] && packages+=("${python_packages[@]}")
  hide "$scratch/overlay-$variant" "${packages[@]}" || { echo "the overlay on /usr cannot be made"; exit 1; }
  if [[ $variant == without-python ]]; then
    for path in /usr/local/bin/python3*; do
      [[ -e $path ]] && mount --bind /dev/null "$path"
    done
  fi
  inside "$variant" "$copy"
  harness_end
fi

source_dir=$1
[[ $(id -u) == 0 ]] || harness_skip_all "a user's build with the test tools hidden: hiding them takes a private mount namespace, which needs root"
command -v unshare >/dev/null || harness_skip_all "a user's build with the test tools hidden: no unshare (Debian: util-linux)"
command -v dpkg-query >/dev/null || harness_skip_all "a user's build with the test tools hidden: no dpkg-query, so no list of their files"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/home"
for variant in with-python without-python; do
  copy=$scratch/$variant/gorvi
  mkdir -p "$copy"
  tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$copy" -xf -
  echo "== $variant: building $copy with the test tools hidden"
  case_begin "$variant"
  unshare --mount --propagation private "$BASH" "${BASH_SOURCE[0]}" --inside "$variant" "$copy" "$scratch"
  status=$?
  ((status == 0)) || fail "exit status $status"
  case_end
done
harness_end
