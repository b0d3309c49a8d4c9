#!/usr/bin/env bash
# Makes the source archive (the package_source target's script) in a scratch
# folder and checks it: SHA256SUMS verifies; it holds exactly the tracked
# files of HEAD, in one top folder; it carries the commit's time for builds
# of the unpacked tree; the links of its Markdown documents lead to files
# it holds; and the unpacked tree builds and passes the test workflow, with
# no git checkout around it.
#
# Usage: source_package_test.sh CMAKE GIT SOURCE_DIR VERSION
# shellcheck source=tests/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
# shellcheck source=tests/doc_links.sh
source "$(dirname "${BASH_SOURCE[0]}")/doc_links.sh"
cmake=$1 git=$2 source_dir=$3 version=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

name=gorvi-$version
archive=$scratch/packages/$name-source.tar.gz
case_begin "$name-source.tar.gz"
"$cmake" -DGIT="$git" -DSOURCE_DIR="$source_dir" -DNAME="$name" -DDIRECTORY="$scratch/packages" \
  -P "$source_dir/cmake/source-package.cmake" || { fail "package_source"; case_end; harness_end; }
(cd "$scratch/packages" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not verify"

# Exactly the tracked files, under gorvi-VERSION/.
have=$(tar tzf "$archive" | grep -v '/$' | sort)
want=$("$git" -C "$source_dir" ls-tree -r --name-only HEAD | sed "s|^|$name/|" | sort)
if [[ $have != "$want" ]]; then
  fail "the archive does not hold exactly the tracked files:"
  diff <(echo "$want") <(echo "$have") | head -20
fi

mkdir "$scratch/unpacked"
tar xzf "$archive" -C "$scratch/unpacked" || fail "cannot be unpacked"
tree=$scratch/unpacked/$name
commit_time=$("$git" -C "$source_dir" log -1 --format=%ct)
[[ $(cat "$tree/cmake/source-date-epoch") == "$commit_time" ]] ||
  fail "cmake/source-date-epoch holds $(cat "$tree/cmake/source-date-epoch"), not the commit's time $commit_time"

# Its documents hold together: every link of a Markdown file to another
# file leads to a file the archive holds.
while IFS= read -r document; do
  while IFS= read -r target; do
    [[ -e $(dirname "$tree/$document")/$target ]] || fail "$document links $target, which the archive does not hold"
  done < <(relative_links "$tree/$document")
done < <(cd "$tree" && find . -name '*.md' | sed 's|^./||')

# The unpacked tree on its own: the README's test command.
if ! (cd "$tree" && env -u SOURCE_DATE_EPOCH "$cmake" --workflow --preset test) >"$scratch/workflow.log" 2>&1; then
  tail -n 40 "$scratch/workflow.log"
  fail "the test workflow fails on the unpacked sources"
else
  grep -E 'tests passed' "$scratch/workflow.log"
fi
epoch_there=$(sed -n 's/^GORVI_SOURCE_DATE_EPOCH:[A-Z]*=//p' "$tree/build/dev/CMakeCache.txt")
[[ $epoch_there == "$commit_time" ]] ||
  fail "the unpacked tree's build takes the time $epoch_there, not the commit's $commit_time"

((case_failed)) || echo "ok $name-source.tar.gz"
case_end
harness_end
