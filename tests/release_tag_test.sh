#!/usr/bin/env bash
# A release is tagged vVERSION, and configure refuses a commit whose tag
# names another version than project()'s. Each case makes a scratch
# repository of the working tree's tracked files, tags its one commit, and
# configures it.
#
# Usage: release_tag_test.sh CMAKE GIT SOURCE_DIR VERSION
# shellcheck source=tests/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
cmake=$1 git=$2 source_dir=$3 version=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# name | tags on the commit | "refused" or "accepted"
cases=(
  "no-tag||accepted"
  "tag-of-this-version|v$version|accepted"
  "tag-of-another-version|v9.9.9|refused"
  "this-version-and-another|v$version v0.0.1|refused"
  "tag-that-is-not-a-release|nightly|accepted"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name tags expected <<<"$entry"
  case_begin "$name"
  tree=$scratch/$name
  mkdir "$tree"
  "$git" -C "$source_dir" ls-files -z | (cd "$source_dir" && xargs -0 tar cf -) | tar xf - -C "$tree"
  (
    cd "$tree" && "$git" init -q && "$git" add -A &&
      "$git" -c user.name=test -c user.email=test@invalid commit -q -m test
    for tag in $tags; do "$git" tag "$tag"; done
  ) || fail "cannot make the repository"
  if "$cmake" -S "$tree" -B "$tree/build" -DBUILD_TESTING=OFF >"$tree.log" 2>&1; then
    outcome=accepted
  else
    outcome=refused
  fi
  [[ $outcome == "$expected" ]] || fail "configure $outcome it, want $expected: $(tail -n 5 "$tree.log")"
  # CMake wraps its messages: read the log as one line.
  if [[ $expected == refused ]] && ! tr -s ' \n' ' ' <"$tree.log" | grep -q "a release is tagged v$version"; then
    fail "refused, but not for the tag: $(tail -n 5 "$tree.log")"
  fi
  case_end
done
harness_end
