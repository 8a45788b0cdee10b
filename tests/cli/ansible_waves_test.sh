#!/bin/sh
# The playbook's waves against failures, on shops simulated on this machine
# (each host connects locally and has a register, a state and port locks of
# its own; one host may be unreachable: ssh to a closed port). A table of
# cases, each from a fresh folder with every register one step behind:
#   hosts, wave, max_fail, the hosts that fail (their register refuses: wrong
#   mode) -> the hosts whose registers end updated, the hosts whose history
#   arrives, and each host's result on the report page.
# Then, on the last case's folder: a --limit rerun of the failed host keeps
# the other hosts' rows, marked with the time of their run; and a dry run
# (and --check) installs nothing and shows what each host would do.
# Usage: ansible_waves_test.sh BIN_DIR PACKAGE PLAYBOOK
set -eu
bin=$1 package=$2 playbook=$3

for tool in ansible-playbook chromium ssh; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is not installed (scripts/deps.sh installs it)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CONFIG_HOME="$work/config" XDG_CONFIG_DIRS="$work/xdg" XDG_STATE_HOME="$work/state" TMPDIR="$work/tmp"
export ANSIBLE_HOME="$work/ansible" ANSIBLE_LOCAL_TEMP="$work/ansible/tmp" ANSIBLE_REMOTE_TEMP="$work/ansible/tmp"
export ANSIBLE_NOCOLOR=1 ANSIBLE_HOST_KEY_CHECKING=0 ANSIBLE_STDOUT_CALLBACK=default
export ANSIBLE_RETRY_FILES_ENABLED=1 ANSIBLE_RETRY_FILES_SAVE_PATH="$work/retry"
export ANSIBLE_PYTHON_INTERPRETER=auto_silent LC_ALL=C.UTF-8 ASAN_OPTIONS=detect_leaks=0
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM || true
mkdir -p "$work/tmp" "$work/ansible"
: >"$work/ansible.cfg"
export ANSIBLE_CONFIG="$work/ansible.cfg"

fail() { echo "FAIL: $*" >&2; exit 1; }

hsim() {
  h=$1
  shift
  OSTREL_SIM_DIR="$work/shops/$h/sim" XDG_CONFIG_HOME="$work/shops/$h/config" XDG_CONFIG_DIRS="$work/shops/$h/xdg" \
    "$bin/ostrel-sim" "$@"
}
firmware() { hsim "$1" --port 1 show --json | sed -n 's/.*"firmware": *"\([^"]*\)".*/\1/p'; }

# shops "s1 s2 ..." UNREACHABLE FAILING [BROKEN]: fresh shops, registers on
# A.5, the failing ones refusing (wrong mode), the broken ones with a history
# that cannot be read (a folder in its place); the inventory in
# $work/inventory.yml.
shops() {
  rm -rf "$work/shops"
  {
    echo "all:"
    echo "  vars: {ansible_connection: local, tavelin_command: $bin/tavelin}"
    echo "  hosts:"
    for h in $1; do
      d="$work/shops/$h"
      mkdir -p "$d/sim" "$d/config" "$d/xdg" "$d/state" "$d/lock"
      hsim "$h" --port 1 init --serial "$(printf '%06d0150' "$(echo "$h" | tr -dc 0-9)")" --firmware A.5 --build 1300 \
        --bootloader 160 >/dev/null
      case " $3 " in *" $h "*) hsim "$h" --port 1 fault set mode 2 >/dev/null ;; esac
      case " ${4:-} " in *" $h "*) mkdir -p "$d/state/Korvalis/Tavelin/history.jsonl" ;; esac
      if [ "$h" = "$2" ]; then
        # Nothing listens on port 1: ssh is refused at once.
        printf '    %s: {ansible_connection: ssh, ansible_host: 127.0.0.1, ansible_port: 1, ansible_ssh_common_args: "-o ConnectTimeout=3 -o BatchMode=yes"}\n' "$h"
      else
        printf '    %s: {tavelin_environment: {OSTREL_DRIVER: "%s", OSTREL_SIM_FAST: "1", TAVELIN_SIM_NO_WAITS: "1", OSTREL_SIM_DIR: "%s/sim", XDG_CONFIG_HOME: "%s/config", XDG_CONFIG_DIRS: "%s/xdg", XDG_STATE_HOME: "%s/state", TAVELIN_LOCK_DIR: "%s/lock"}}\n' \
          "$h" "$bin/libostrel-sim.so" "$d" "$d" "$d" "$d" "$d"
      fi
    done
  } >"$work/inventory.yml"
}

# play NAME [ARGS...]: the playbook from $work/run; its log in $work/NAME.log; its exit code.
play() {
  name=$1
  shift
  rc=0
  (cd "$work/run" && ansible-playbook -i "$work/inventory.yml" "$playbook" \
      -e "{\"tavelin_args\": [\"--package\", \"$package\"]}" "$@") >"$work/$name.log" 2>&1 || rc=$?
  cat "$work/$name.log"
  return $rc
}

# The page as the browser made it.
browse() {
  rm -rf "$work/chromium"
  chromium --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update \
    --no-first-run --disable-sync --user-data-dir="$work/chromium" --dump-dom "file://$work/run/report/index.html" \
    2>"$work/chromium.err" >"$work/dom.html" || { cat "$work/chromium.err"; fail "chromium could not open the page"; }
}

# result HOST: the result of HOST's first row on the page in the browser's DOM.
result() {
  tr -d '\n' <"$work/dom.html" | grep -o "<tr class=\"register [^\"]*\" data-host=\"$1\" data-result=\"[^\"]*\"" |
    head -n 1 | sed 's/.*data-result="//; s/"$//'
}

#  case | hosts | unreachable | failing | broken history | wave | max_fail | updated | histories | results on the page (host=result)
cases='every host fails|s1 s2 s3 s4||s1 s2||2|0||s1 s2|s1=refused s2=refused s3=not.reached s4=not.reached
one of a wave of two fails, max_fail 30|s1 s2 s3 s4||s1||2|30|s2|s1 s2|s1=refused s2=updated s3=not.reached s4=not.reached
failures under max_fail|s1 s2 s3 s4||s1||2|60|s2 s3 s4|s1 s2 s3 s4|s1=refused s2=updated s3=updated s4=updated
a history that cannot be read|s1 s2|||s2|2|100|s1 s2|s1|s1=updated s2=history.unreadable
an unreachable host|s1 s2 s3 s4|s2|||2|30|s1 s3 s4|s1 s3 s4|s1=updated s2=unreachable s3=updated s4=updated'

echo "$cases" | while IFS='|' read -r what hosts unreachable failing broken wave max updated histories results; do
  echo "=== $what"
  shops "$hosts" "$unreachable" "$failing" "$broken"
  rm -rf "$work/run" "$work/retry"
  mkdir -p "$work/run"
  rc=0
  play case -e "wave=$wave" -e "max_fail=$max" >/dev/null || rc=$?
  [ "$rc" -ne 0 ] || fail "$what: the playbook did not fail"
  for h in $hosts; do
    [ "$h" = "$unreachable" ] && continue
    case " $updated " in
      *" $h "*) [ "$(firmware "$h")" = A.6 ] || fail "$what: $h's register was not updated" ;;
      *) [ "$(firmware "$h")" = A.5 ] || fail "$what: $h's register changed" ;;
    esac
    case " $histories " in
      *" $h "*) grep -q '"event"' "$work/run/history/$h/history.jsonl" 2>/dev/null || fail "$what: $h's history did not arrive" ;;
      *) [ ! -e "$work/run/history/$h" ] || fail "$what: a history arrived for $h" ;;
    esac
  done
  # The recap: a failing host failed, an unreachable one is unreachable.
  for h in $failing $broken; do
    grep -Eq "^$h +: .* failed=1 " "$work/case.log" || fail "$what: $h is not failed in the recap"
  done
  if [ -n "$unreachable" ]; then
    grep -Eq "^$unreachable +: .* unreachable=1 " "$work/case.log" || fail "$what: $unreachable is not unreachable in the recap"
  fi
  browse
  for hr in $results; do
    h=${hr%%=*} want=$(echo "${hr#*=}" | tr . ' ')
    [ "$(result "$h")" = "$want" ] || fail "$what: $h is '$(result "$h")' on the page, not '$want'"
  done
done

# The last case's page, read further: problems first, the unreachable host
# with Ansible's own words.
first=$(tr -d '\n' <"$work/dom.html" | grep -o 'data-problem="[01]"' | head -n 1)
[ "$first" = 'data-problem="1"' ] || fail "the page does not list its problems first"
tr -d '\n' <"$work/dom.html" | grep -o '<tr class="register [^"]*" data-host="s2".*' | sed 's#</tr>.*##' |
  grep -q 'Connection refused\|connect to host' || fail "the unreachable host's row does not give Ansible's message"
grep -q 'id="filter-problems"' "$work/dom.html" || fail "the page has no filter for problems"

# --- A rerun of the failed hosts only keeps the others' rows ------------------
shops "s1 s2 s3" "" "s2"
rm -rf "$work/run" "$work/retry"
mkdir -p "$work/run"
play all3 -e wave=3 >/dev/null && fail "the failing host did not fail the playbook"
[ -s "$work/retry/update-registers.retry" ] || fail "no retry file"
[ "$(cat "$work/retry/update-registers.retry")" = s2 ] || fail "the retry file is not s2 alone"
hsim s2 --port 1 fault clear mode >/dev/null
play rerun --limit "@$work/retry/update-registers.retry" || fail "the rerun of the failed host failed"
browse
[ "$(result s2)" = updated ] || fail "s2 is not updated on the page after the rerun"
for h in s1 s3; do
  [ "$(result "$h")" = updated ] || fail "$h lost its row in the rerun's page"
  tr -d '\n' <"$work/dom.html" | grep -o "<tr class=\"register [^\"]*\" data-host=\"$h\".*" | sed 's#</tr>.*##' |
    grep -q 'from the run of 20' || fail "$h's row is not marked with the time of its run"
done
[ "$(firmware s2)" = A.6 ] || fail "s2 was not updated by the rerun"

# --- A dry run installs nothing and says what each host would do ---------------
for how in "-e dry_run=true" "--check" "--tags plan"; do
  shops "s1 s2" "" ""
  rm -rf "$work/run"
  mkdir -p "$work/run"
  # shellcheck disable=SC2086
  play dry $how || fail "the dry run ($how) failed"
  grep -Eq 'changed=0' "$work/dry.log" || fail "the dry run ($how) claims a change"
  for h in s1 s2; do
    [ "$(firmware "$h")" = A.5 ] || fail "the dry run ($how) changed $h's register"
  done
  browse
  [ "$(result s1)" = "would update" ] || fail "the dry run's ($how) page does not say what s1 would do: $(result s1)"
  grep -q 'would install firmware A.6/1410' "$work/dom.html" || fail "the dry run's ($how) page does not name the firmware"
done
echo "ok"
