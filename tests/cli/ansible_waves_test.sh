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
# --- What a register is left as, on the page ---------------------------------
# A stand-in program prints the ends a failed transfer gives (the DFU tool's
# error line, no "after", the register left in its boot-loader; settings not
# put back); the page marks both, problems only hides the rest, and an
# unnamed device shows its port.
cat >"$work/stand-in" <<'EOF2'
#!/bin/sh
case " $* " in
  *" --history "*) echo '{"event":"run-start","serial":"0000610150"}'; exit 0 ;;
esac
t='"time":"2026-12-13T10:00:00+00:00"'
echo '{'"$t"',"event":"unattended-end","device":{"number":1,"name":"","port":4},"serial":"0000610150","code":1,"result":"error","installed":0,"message":"ПО не было обновлено.","cause":"dfu-util 0.11 Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc. This program is Free Software and has ABSOLUTELY NO WARRANTY","transfer_error":"dfu-util: Error during download get_status","transfer_exit":74,"left_in_bootloader":true,"transfer_kept":true,"before":{"firmware":"A.4","build":1234,"bootloader":155}}'
echo '{'"$t"',"event":"unattended-end","device":{"number":2,"name":"Касса 2","port":5},"serial":"0000620150","code":1,"result":"error","installed":1,"message":"Настройки ККТ после обновления не восстановлены.","restored":false,"not_restored":[],"before":{"firmware":"A.5","build":1300,"bootloader":160},"after":{"firmware":"A.6","build":1410,"bootloader":160}}'
echo '{"event":"unattended-end","device":{"number":3,"name":"Касса 3","port":6},"serial":"0000630150","code":0,"result":"latest","installed":0,"message":"","before":{"firmware":"A.6","build":1410,"bootloader":160},"after":{"firmware":"A.6","build":1410,"bootloader":160}}'
echo '{'"$t"',"event":"summary","code":1,"installed":1,"updated":1,"devices":3}'
exit 1
EOF2
chmod +x "$work/stand-in"
printf 'all:\n  hosts:\n    s9: {ansible_connection: local, tavelin_command: %s}\n' "$work/stand-in" >"$work/inventory.yml"
rm -rf "$work/run"
mkdir -p "$work/run"
play left && fail "the stand-in's failed registers did not fail the host"
grep -q 'LEFT IN ITS BOOT-LOADER' "$work/left.log" || fail "the host's lines do not say the register is left in its boot-loader"
grep -q 'A.4/1234/155 -> boot-loader' "$work/left.log" || fail "the host's lines claim an after for the register in its boot-loader"
grep -q 'dfu-util: Error during download get_status' "$work/left.log" || fail "the host's lines do not give the tool's error"
grep -q 'Weston Schmidt' "$work/left.log" && fail "the host's lines give the tool's banner"
rm -rf "$work/chromium"
chromium --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update \
  --no-first-run --disable-sync --user-data-dir="$work/chromium" --dump-dom "file://$work/run/report/index.html#problems" \
  2>"$work/chromium.err" >"$work/dom.html" || fail "chromium could not open the page"
rows=$(tr -d '\n' <"$work/dom.html" | sed 's#</tr>#</tr>\n#g' | grep '<tr class="register')
one=$(echo "$rows" | grep '0000610150')
echo "$one" | grep -q 'left in its boot-loader' || fail "the register left in its boot-loader is not marked: $one"
echo "$one" | grep -q '1 (port 4)' || fail "the unnamed device is not shown by its port: $one"
echo "$one" | grep -q 'dfu-util: Error during download get_status' || fail "the reason is not the tool's error: $one"
echo "$one" | grep -q 'Weston' && fail "the reason is the tool's banner: $one"
echo "$one" | grep -q '<td>boot-loader</td>' || fail "the after of the register in its boot-loader is not said: $one"
echo "$rows" | grep '0000620150' | grep -q 'settings not restored' || fail "settings not restored are not marked"
# Problems only: the current register's row is hidden, the problems' are not.
echo "$rows" | grep '0000630150' | grep -q 'hidden' || fail "problems only shows a register without a problem"
echo "$rows" | grep '0000610150' | grep -q 'hidden' && fail "problems only hides a problem"
[ "$(echo "$rows" | head -n 1 | grep -c 'data-problem="1"')" = 1 ] || fail "the problems are not first"
echo "ok"
