#!/usr/bin/env bash
# CI's /tmp of its own (.ci/private-tmp.sh), both ways: a fixture run made as
# .ci/run makes itself, in which the test, from outside, makes one file in
# the machine's /tmp and removes another while the run goes on, passes its
# check of /tmp; a run that leaves a file, or a Wine server's folder, in its
# own /tmp fails the check, naming what it left; and nothing it left
# reaches the machine's /tmp. The test and the run wait for each other
# through FIFOs, never for a time.
#
# Usage: ci_private_tmp_test.sh SOURCE_DIR
# shellcheck source=tests/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"
source_dir=$1
[[ $(id -u) == 0 ]] || harness_skip_all "CI's /tmp of its own: a private mount namespace needs root"
command -v unshare >/dev/null || harness_skip_all "CI's /tmp of its own: no unshare (Debian: util-linux)"

# The scratch folder is not under /tmp: the run, in its own /tmp, must see it.
scratch=$(mktemp -d "$PWD/ci-private-tmp-XXXXXX")
foreign=()
trap 'rm -rf "$scratch" "${foreign[@]}"' EXIT

# The run: enters its own /tmp as .ci/run does, from its folder (which the
# new /tmp shows again where it is under /tmp), says it has started, waits
# until told to go on (on its standard input), leaves what it is asked to,
# then checks its /tmp.
cp "$source_dir/.ci/private-tmp.sh" "$scratch/"
cat >"$scratch/run.sh" <<EOF
source "$scratch/private-tmp.sh"
private_tmp_enter "\$0" "\$@"
at_start=\$(private_tmp_listing)
leave=\$1 said=\$2
echo started
read -r _
case \$leave in
  a-file) echo left >/tmp/gorvi-left-behind ;;
  a-wine-server-folder) mkdir -m 700 /tmp/.wine-0 ;;
esac
private_tmp_left_behind "\$at_start" >"\$said" 2>&1
EOF

# leaves | expected: the check's status and a word of what it says
cases=(
  "nothing|0|nothing left behind"
  "a-file|1|gorvi-left-behind"
  "a-wine-server-folder|1|.wine-0"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r leaves status_wanted said_wanted <<<"$entry"
  case_begin "a run that leaves $leaves, while another program works in /tmp"
  old=$(mktemp /tmp/gorvi-foreign-old-XXXXXX)
  new=
  foreign+=("$old")
  rm -f "$scratch/said"
  # The run's standard output and input are pipes to this shell: a run that
  # ends early ends the wait for its word too.
  coproc RUN { cd "$scratch" && env -u GORVI_PRIVATE_TMP "$BASH" run.sh "$leaves" "$scratch/said" 2>&1; }
  run=$RUN_PID
  if read -r word <&"${RUN[0]}" && [[ $word == started ]]; then
    # Another program, meanwhile: a folder of its own made, a file removed.
    new=$(mktemp -d /tmp/gorvi-foreign-new-XXXXXX)
    foreign+=("$new")
    rm -f "$old"
    echo go >&"${RUN[1]}"
  else
    fail "the run did not start: ${word-}"
  fi
  wait "$run"
  status=$?
  said=$(cat "$scratch/said" 2>/dev/null)
  echo "leaves $leaves: exit status $status: $said"
  ((status == status_wanted)) || fail "exit status $status, not $status_wanted"
  [[ $said == *"$said_wanted"* ]] || fail "it says: $said"
  [[ ! -e /tmp/gorvi-left-behind && ! -e /tmp/.wine-0 ]] || fail "what the run left reached the machine's /tmp"
  [[ -n $new && -d $new ]] || fail "the other program's folder is gone"
  case_end
done
harness_end
