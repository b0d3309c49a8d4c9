# shellcheck shell=bash
# A /tmp of CI's own, so that its verdict depends on the project alone:
# files that other programs make or remove in the machine's /tmp during the
# run change nothing, while whatever the run itself leaves in its /tmp (a
# Wine server's folder, lintian's files, a test's scratch folder) still
# fails it. Sourced by .ci/run (and by tests/ci_private_tmp_test.sh).
#
#   private_tmp_enter SCRIPT [ARGUMENT...]
#     Runs SCRIPT again, in the current folder, in a private mount
#     namespace whose /tmp is a new, empty tmpfs, and does not return; in
#     that run it returns at once. Where the current folder is under /tmp
#     (a clone made there), that folder is mounted again at its own path in
#     the new /tmp, so that the run still sees itself.
#   private_tmp_listing
#     What is in /tmp now, one path a line, sorted: not what is under a
#     folder mounted there.
#   private_tmp_left_behind LISTING
#     Names what is in /tmp now that is not in LISTING (taken when the run
#     started): status 0 when nothing is, 1 when something is.

private_tmp_enter() {
  if [[ ${GORVI_PRIVATE_TMP-} == 1 ]]; then
    unset GORVI_PRIVATE_TMP  # what the run starts makes a /tmp of its own again
    return 0
  fi
  if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "a /tmp of the run's own takes a private mount namespace (unshare, as root), and none can be made here"
    exit 1
  fi
  # The machine's /tmp stays open (descriptor 9) while the new one is
  # mounted over it, so that a folder of it can be mounted again (through
  # that descriptor: not canonicalized, which would name the new /tmp).
  # shellcheck disable=SC2016 # the inner shell expands them
  exec unshare --mount --propagation private -- "$BASH" -c '
    here=$(pwd -P)
    exec 9</tmp
    mount -t tmpfs -o mode=1777 gorvi-private-tmp /tmp || exit 1
    if [[ $here == /tmp/* ]]; then
      mkdir -p "$here" && mount --no-canonicalize --bind "/proc/self/fd/9/${here#/tmp/}" "$here" || exit 1
      cd "$here" || exit 1
    fi
    exec 9<&-
    GORVI_PRIVATE_TMP=1 exec "$BASH" "$@"' private-tmp "$@"
}

private_tmp_listing() {
  find /tmp -xdev -mindepth 1 | sort
}

private_tmp_left_behind() {
  local left
  left=$(comm -13 <(echo "$1") <(private_tmp_listing))
  if [[ -n $left ]]; then
    echo "left behind in /tmp: $left" | paste -sd ' ' -
    return 1
  fi
  echo "nothing left behind in /tmp"
}
