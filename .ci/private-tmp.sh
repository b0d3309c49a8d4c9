# shellcheck shell=bash
# A /tmp of CI's own, so that its verdict depends on the project alone:
# files that other programs make or remove in the machine's /tmp during the
# run change nothing, while whatever the run itself leaves in its /tmp (a
# Wine server's folder, lintian's files, a test's scratch folder) still
# fails it. Sourced by .ci/run (and by tests/ci_private_tmp_test.sh).
#
#   private_tmp_enter SCRIPT [ARGUMENT...]
#     Runs SCRIPT again in a private mount namespace whose /tmp is a new,
#     empty tmpfs, and does not return; in that run it returns at once.
#   private_tmp_left_behind
#     Names what is in /tmp: status 0 when nothing is, 1 when something is.

private_tmp_enter() {
  if [[ ${GORVI_PRIVATE_TMP-} == 1 ]]; then
    unset GORVI_PRIVATE_TMP  # what the run starts makes a /tmp of its own again
    return 0
  fi
  if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "a /tmp of the run's own takes a private mount namespace (unshare, as root), and none can be made here"
    exit 1
  fi
  # shellcheck disable=SC2016 # the inner shell expands them
  exec unshare --mount --propagation private -- "$BASH" -c \
    'mount -t tmpfs -o mode=1777 gorvi-private-tmp /tmp && GORVI_PRIVATE_TMP=1 exec "$BASH" "$@"' \
    private-tmp "$@"
}

private_tmp_left_behind() {
  local left
  left=$(ls -A /tmp)
  if [[ -n $left ]]; then
    echo "left behind in /tmp: $left" | paste -sd ' ' -
    return 1
  fi
  echo "nothing left behind in /tmp"
}
