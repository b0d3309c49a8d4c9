#!/usr/bin/env bash
# Makes every package of the build with CPack, in a scratch folder, unpacks
# each one with nothing but CMake, checks that it holds exactly the files it
# should, and runs the program in it on a real gorvi.in. Also: SHA256SUMS
# verifies; the manual page shows with `man -l`; the README's links lead to
# files the package holds, and it names the source archive for the rest;
# the compressed files carry no name or time; the .deb's changelog is this
# version's, and lintian --pedantic finds no error and no warning in it.
#
# Usage: package_test.sh CMAKE CPACK CPACK_CONFIG BUILD_CONFIG SOURCE_DIR VERSION [EMULATOR...]
#   BUILD_CONFIG   the configuration to package (Release, Debug, ...)
#   EMULATOR       what runs the packaged program here, for a cross build
#                  (qemu-user, or Wine for the .zip's gorvi.exe)
# shellcheck source=tests/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
# shellcheck source=tests/doc_links.sh
source "$(dirname "${BASH_SOURCE[0]}")/doc_links.sh"
cmake=$1 cpack=$2 config=$3 build_config=$4 source_dir=$5 version=$6
shift 6
emulator=("$@")
# man's and groff's messages are read below: in English, whatever the locale.
export LC_ALL=C

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Runs the unpacked program on the example input in a fresh folder and checks
# gorvi.out byte for byte, the empty console and the exit status.
check_answer() {
  local program=$1 eol=$2 run=$scratch/run-$package
  mkdir "$run"
  cp "$source_dir/examples/gorvi.in" "$run/"
  (cd "$run" && "${emulator[@]}" "$program" </dev/null >"$run.stdout" 2>"$run.stderr")
  local status=$?
  if ((status == 77)); then  # the emulator cannot run here, and said why
    cat "$run.stderr"
    exit 77
  fi
  ((status == 0)) || fail "exit status $status: $(head -c 300 "$run.stderr")"
  [[ ! -s $run.stdout && ! -s $run.stderr ]] || fail "console: $(head -c 300 "$run.stdout" "$run.stderr")"
  printf '4 10%s' "$eol" >"$run.want"
  cmp -s "$run/gorvi.out" "$run.want" || fail "gorvi.out is $(od -An -c "$run/gorvi.out")"
}

# A check that needs a tool this machine lacks says so; where every test is
# required (GORVI_REQUIRE_ALL_TESTS=1) that is a failure.
without() {
  if [[ ${GORVI_REQUIRE_ALL_TESTS-} == 1 ]]; then
    fail "cannot check: $*"
  else
    echo "note: $case_name: not run here: $*"
  fi
}

# gzip -9n: no file name and no time in the header (flags and time all 0),
# and the best compression (extra flags 2).
check_gzip_header() {
  local header
  header=$(od -An -tx1 -N10 "$1" | tr -d ' \n')
  [[ $header == 1f8b0800000000000203 ]] || fail "$(basename "$1") is not gzip -9n: header $header"
}

# The manual page, compressed, shows with man -l.
check_manual() {
  command -v man >/dev/null || { without "man (Debian: man-db)"; return; }
  check_gzip_header "$1"
  local shown
  shown=$(MANPAGER=cat MANWIDTH=80 LC_ALL=C man -l "$1" 2>&1)
  if ! grep -q '^NAME$' <<<"$shown" || ! grep -q 'gorvi - best split of a total' <<<"$shown"; then
    fail "man -l $(basename "$1") shows: $(head -c 300 <<<"$shown")"
  fi
  # groff, with every warning on, finds nothing to say of the page, read
  # as it stands and through tbl for its table.
  command -v groff >/dev/null || { without "groff (Debian: groff-base)"; return; }
  local preprocess warnings
  for preprocess in "" -t; do
    # shellcheck disable=SC2086 # $preprocess is no word or one
    warnings=$(gzip -dc "$1" | groff $preprocess -man -ww -z 2>&1)
    [[ -z $warnings ]] || fail "groff ${preprocess:+$preprocess }-man -ww warns: $(head -c 300 <<<"$warnings")"
  done
}

# The README a package holds holds together: each of its links to a file
# leads to a file beside it in the package, and it says where the files it
# names but the package does not hold are: the source archive.
check_readme() {
  local readme=$1 target
  while IFS= read -r target; do
    [[ -e $(dirname "$readme")/$target ]] || fail "README.md links $target, which the package does not hold"
  done < <(relative_links "$readme")
  grep -qF "gorvi-$version-source.tar.gz" "$readme" || fail "README.md does not name the source archive"
}

# Checks that the unpacked tree holds exactly the listed files.
check_files() {
  local tree=$1
  shift
  local have want
  have=$(cd "$tree" && find . -type f | sort)
  want=$(printf './%s\n' "$@" | sort)
  [[ $have == "$want" ]] || fail "holds $(paste -sd ' ' - <<<"$have"), want $(paste -sd ' ' - <<<"$want")"
}

if ! "$cpack" --config "$config" -C "$build_config" -B "$scratch/packages" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "cpack failed"
  exit 1
fi

shopt -s nullglob
packages=("$scratch"/packages/*.deb "$scratch"/packages/*.tar.gz "$scratch"/packages/*.zip)
((${#packages[@]} > 0)) || { echo "cpack wrote no package"; exit 1; }

# SHA256SUMS beside the packages: one line for each, and every one verifies.
case_begin SHA256SUMS
if ! (cd "$scratch/packages" && sha256sum --quiet -c SHA256SUMS); then
  fail "does not verify"
elif (($(wc -l <"$scratch/packages/SHA256SUMS") != ${#packages[@]})); then
  fail "covers $(wc -l <"$scratch/packages/SHA256SUMS") files, not the ${#packages[@]} packages"
fi
case_end
for path in "${packages[@]}"; do
  package=$(basename "$path")
  case_begin "$package"
  tree=$scratch/unpacked-$package
  mkdir "$tree"
  (cd "$tree" && "$cmake" -E tar xf "$path") || fail "cannot be unpacked"
  case $package in
    *.deb)
      # An ar archive: the control data and the files, each a tarball.
      check_files "$tree" debian-binary control.tar.gz data.tar.gz
      mkdir "$tree/control" "$tree/data"
      (cd "$tree/control" && "$cmake" -E tar xf ../control.tar.gz)
      (cd "$tree/data" && "$cmake" -E tar xf ../data.tar.gz)
      grep -qx 'Package: gorvi' "$tree/control/control" || fail "control: $(cat "$tree/control/control")"
      grep -qx "Version: $version" "$tree/control/control" || fail "not version $version"
      # gorvi_VERSION_ARCH.deb: the name and the control data agree.
      architecture=${package##*_}
      architecture=${architecture%.deb}
      grep -qx "Architecture: $architecture" "$tree/control/control" || fail "not for $architecture"
      check_files "$tree/data" usr/bin/gorvi usr/share/doc/gorvi/copyright usr/share/doc/gorvi/README.md \
        usr/share/doc/gorvi/changelog.gz usr/share/man/man1/gorvi.1.gz usr/share/lintian/overrides/gorvi
      cmp -s "$tree/data/usr/share/doc/gorvi/copyright" "$source_dir/LICENSE" || fail "copyright is not LICENSE"
      # Installed-Size as dpkg counts what the package holds: each file's
      # size in KiB rounded up, and 1 for each folder; never what the file
      # system that built it says of its folders.
      counted=$(cd "$tree/data" && { find . -mindepth 1 -type d -printf '1\n'; find . -type f -printf '%s\n' |
        awk '{ print int(($1 + 1023) / 1024) }'; } | awk '{ total += $1 } END { print total }')
      grep -qx "Installed-Size: $counted" "$tree/control/control" ||
        fail "$(grep Installed-Size "$tree/control/control"), but the package holds $counted KiB as dpkg counts"
      check_manual "$tree/data/usr/share/man/man1/gorvi.1.gz"
      check_readme "$tree/data/usr/share/doc/gorvi/README.md"
      changelog=$tree/data/usr/share/doc/gorvi/changelog.gz
      check_gzip_header "$changelog"
      [[ $(gzip -dc "$changelog" | head -n 1) == "gorvi ($version) unstable; urgency=medium" ]] ||
        fail "changelog starts: $(gzip -dc "$changelog" | head -n 1)"
      if command -v lintian >/dev/null; then
        # lintian's own temporary files (mldbm-elf-*) go to the scratch
        # folder, which is removed, not to /tmp.
        mkdir -p "$scratch/lintian"
        findings=$(TMPDIR=$scratch/lintian lintian --pedantic "$path" 2>&1 | grep -E '^[EW]: ')
        [[ -z $findings ]] || fail "lintian: $findings"
      else
        without "lintian (Debian: lintian)"
      fi
      check_answer "$tree/data/usr/bin/gorvi" $'\n'
      ;;
    *.tar.gz)
      top=${package%.tar.gz}
      check_files "$tree" "$top/bin/gorvi" "$top/LICENSE" "$top/README.md" "$top/share/man/man1/gorvi.1.gz"
      cmp -s "$tree/$top/LICENSE" "$source_dir/LICENSE" || fail "LICENSE differs"
      check_manual "$tree/$top/share/man/man1/gorvi.1.gz"
      check_readme "$tree/$top/README.md"
      check_answer "$tree/$top/bin/gorvi" $'\n'
      ;;
    *.zip)
      top=${package%.zip}
      check_files "$tree" "$top/gorvi.exe" "$top/gorvi.txt" "$top/LICENSE" "$top/README.md"
      cmp -s "$tree/$top/LICENSE" "$source_dir/LICENSE" || fail "LICENSE differs"
      check_readme "$tree/$top/README.md"
      # The manual page as Windows text: CRLF line ends, the page's sections.
      if ! grep -q $'^NAME\r$' "$tree/$top/gorvi.txt" || grep -q $'[^\r]$' "$tree/$top/gorvi.txt"; then
        fail "gorvi.txt is not the manual page with CRLF line ends"
      fi
      check_answer "$tree/$top/gorvi.exe" $'\r\n'
      ;;
  esac
  ((case_failed)) || echo "ok $package"
  case_end
done
harness_end
