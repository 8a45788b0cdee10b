#!/bin/sh
# The playbook of docs/ansible under ansible-core, against this machine
# (every host of the inventories connects locally and has simulated registers
# of its own), run from folders with no history/ or report/ in them:
# - one host with two registers, one out of date, one on the newest firmware:
#   both end on the newest firmware with their settings, the out-of-date one
#   reported changed, the other ok, the history fetched; a rerun is clean; a
#   refused register fails the host, which still lists it;
# - three hosts set up by the inventory's own variables (one updated, one
#   refused, one without the program): the report page, read back from
#   headless Chromium's DOM; then a canary that fails stops the play before
#   its next wave, and the page says so.
# Usage: ansible_test.sh BIN_DIR PACKAGE PLAYBOOK
set -eu
bin=$1 package=$2 playbook=$3

for tool in ansible-playbook chromium; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "$tool is not installed (scripts/deps.sh installs it)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/sim" "$work/config" "$work/xdg" "$work/state" "$work/data" "$work/tmp" "$work/lock" \
         "$work/ansible" "$work/run1" "$work/run2" "$work/run3"

# Nothing of the user's own: the registers, settings and ansible's files live here.
export OSTREL_SIM_DIR="$work/sim" XDG_CONFIG_HOME="$work/config" XDG_CONFIG_DIRS="$work/xdg"
export XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data" TMPDIR="$work/tmp"
export ANSIBLE_HOME="$work/ansible" ANSIBLE_LOCAL_TEMP="$work/ansible/tmp" ANSIBLE_REMOTE_TEMP="$work/ansible/tmp" ANSIBLE_NOCOLOR=1
export ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_HOST_KEY_CHECKING=0 ANSIBLE_STDOUT_CALLBACK=default
export ANSIBLE_PYTHON_INTERPRETER=auto_silent
export LC_ALL=C.UTF-8 ASAN_OPTIONS=detect_leaks=0
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM || true

# No ansible.cfg of the user's or of a folder: an empty one of our own.
: >"$work/ansible.cfg"
export ANSIBLE_CONFIG="$work/ansible.cfg"

fail() { echo "FAIL: $*" >&2; exit 1; }

# The environment of a host's runs: its own registers, state and port locks.
host_env() {
  printf '{"OSTREL_DRIVER": "%s", "TAVELIN_SIM_NO_WAITS": "1", "OSTREL_SIM_FAST": "1", "OSTREL_SIM_DIR": "%s/sim", "XDG_CONFIG_HOME": "%s/config", "XDG_CONFIG_DIRS": "%s/xdg", "XDG_STATE_HOME": "%s/state", "TAVELIN_LOCK_DIR": "%s/lock"}' \
    "$bin/libostrel-sim.so" "$1" "$1" "$1" "$1" "$1"
}

# play NAME DIR INVENTORY [ARGS...]: the playbook run from DIR; its log in $work/NAME.log.
# The exit code is the playbook's.
play() {
  name=$1 dir=$2 inventory=$3
  shift 3
  rc=0
  (cd "$dir" && ansible-playbook -i "$inventory" "$playbook" "$@" \
      -e "{\"tavelin_args\": [\"--package\", \"$package\"]}") >"$work/$name.log" 2>&1 || rc=$?
  cat "$work/$name.log"
  return $rc
}

# The page as the browser made it: its DOM after the page's own script ran.
# Nothing may reach the network: the page must stand on its own.
browse() {
  rm -rf "$work/chromium"
  chromium --headless --no-sandbox --disable-gpu --disable-background-networking --disable-component-update \
    --no-first-run --disable-sync --user-data-dir="$work/chromium" "$@" 2>"$work/chromium.err"
}

# --- One host, two registers --------------------------------------------------
sim() { "$bin/ostrel-sim" "$@"; }
# Register 1 one firmware step behind, register 2 current; each with a setting of its own.
sim --port 1 init --serial 0000420150 --firmware A.5 --build 1300 --bootloader 160 >/dev/null
sim --port 2 init --serial 0000430150 --firmware A.6 --build 1410 --bootloader 160 >/dev/null
sim --port 1 cell 9 1 2 301 >/dev/null
sim --port 2 cell 9 1 2 302 >/dev/null
sim device add --name "Касса 2" --com 2 >/dev/null

# The program and its environment come from the inventory: they must win
# over the playbook's defaults.
cat >"$work/one.yml" <<EOF
all:
  hosts:
    localhost:
      ansible_connection: local
      tavelin_command: $bin/tavelin
      tavelin_environment: {"OSTREL_DRIVER": "$bin/libostrel-sim.so", "TAVELIN_SIM_NO_WAITS": "1", "OSTREL_SIM_FAST": "1", "TAVELIN_LOCK_DIR": "$work/lock", "XDG_STATE_HOME": "$XDG_STATE_HOME"}
EOF

play first "$work/run1" "$work/one.yml" || fail "the playbook failed (first)"
# The recap: one host, nothing failed; the update task changed it.
grep -Eq 'localhost +: ok=[0-9]+ +changed=[1-9][0-9]* +unreachable=0 +failed=0' "$work/first.log" ||
  fail "the recap does not say changed for localhost"
# Per register: the out-of-date one changed, the current one ok, with before -> after.
grep -q 'changed: \[localhost\] => (item=device 1)' "$work/first.log" || fail "register 1 is not reported changed"
grep -q 'ok: \[localhost\] => (item=device 2)' "$work/first.log" || fail "register 2 is not reported ok"
grep -q 'A.5/1300/160 -> A.6/1410/160' "$work/first.log" || fail "register 1's before -> after is not reported"

for port in 1 2; do
  show=$(sim --port "$port" show --json)
  echo "$show" | grep -q '"firmware": *"A.6"' || fail "register $port is not on A.6: $show"
  echo "$show" | grep -q '"build": *1410' || fail "register $port is not on build 1410"
  cell=$(sim --port "$port" cell 9 1 2)
  [ "$cell" = "30$port" ] || fail "register $port lost its setting: $cell"
done

# The default folders, made in the folder the playbook was run from.
if [ -f "$work/run1/history/localhost/history.jsonl" ]; then
  grep -q '0000420150' "$work/run1/history/localhost/history.jsonl" || fail "the history does not name register 1"
else
  fail "the history file did not arrive in history/localhost/"
fi
[ -f "$work/run1/report/index.html" ] || fail "the report page was not written in report/"

# A rerun on updated registers is clean: nothing changed (the registers at once this time).
play second "$work/run1" "$work/one.yml" -e parallel=all || fail "the playbook failed (second)"
grep -Eq 'localhost +: ok=[0-9]+ +changed=0 +unreachable=0 +failed=0' "$work/second.log" ||
  fail "the rerun is not clean"

# A failed host says, per register, what the good ones say, and its history still arrives.
sim --port 1 fault set mode 2 >/dev/null
rm -f "$work/run1/history/localhost/history.jsonl"
if play third "$work/run1" "$work/one.yml"; then fail "a refused register did not fail the host"; fi
grep -q '(item=device 1)' "$work/third.log" || fail "the failed host does not list register 1"
grep -q 'exit code 3' "$work/third.log" || fail "the failed host does not give register 1's exit code"
[ -f "$work/run1/history/localhost/history.jsonl" ] || fail "the failed host's history did not arrive"

# --- Three hosts, their settings from the inventory ---------------------------
# h1 out of date, h2 refuses (wrong mode), h3 has no program. h1's register
# is named by its operator with characters a page must escape.
for h in h1 h2 h3; do mkdir -p "$work/$h/sim" "$work/$h/config" "$work/$h/xdg" "$work/$h/state" "$work/$h/lock"; done
hsim() {
  h=$1
  shift
  OSTREL_SIM_DIR="$work/$h/sim" XDG_CONFIG_HOME="$work/$h/config" XDG_CONFIG_DIRS="$work/$h/xdg" "$bin/ostrel-sim" "$@"
}
hsim h1 --port 1 init --serial 0000510150 --firmware A.5 --build 1300 --bootloader 160 >/dev/null
hsim h1 device set 1 name '<i>Касса</i> "1" & co' >/dev/null
hsim h2 --port 1 init --serial 0000520150 --firmware A.5 --build 1300 --bootloader 160 >/dev/null
hsim h2 --port 1 fault set mode 2 >/dev/null
hsim h3 --port 1 init --serial 0000530150 --firmware A.5 --build 1300 --bootloader 160 >/dev/null

cat >"$work/three.yml" <<EOF
all:
  vars:
    ansible_connection: local
    tavelin_command: $bin/tavelin
  hosts:
    h1:
      tavelin_environment: $(host_env "$work/h1")
    h2:
      tavelin_environment: $(host_env "$work/h2")
    h3:
      tavelin_command: $work/h3/no-such-program
      tavelin_environment: $(host_env "$work/h3")
EOF

if play fleet "$work/run2" "$work/three.yml"; then fail "the fleet's failed hosts did not fail the playbook"; fi
grep -Eq 'h1 +: ok=[0-9]+ +changed=[1-9][0-9]* +unreachable=0 +failed=0' "$work/fleet.log" || fail "h1 is not changed and ok"
grep -Eq 'h2 +: .* failed=[1-9]' "$work/fleet.log" || fail "h2 did not fail"
grep -Eq 'h3 +: .* failed=[1-9]' "$work/fleet.log" || fail "h3 did not fail"
# h3 fails for its missing program, not for its history: at the brake that
# follows the page, which is written before any host of the wave fails.
awk '/^TASK \[Report each register\]/{t=1;next} /^TASK /{t=0} t && /failed: \[h3\] \(item=no run\)/{f=1} f && /did not run/{found=1} END{exit !found}' \
  "$work/fleet.log" || fail "the host without the program did not fail for its update"
hsim h1 --port 1 show --json | grep -q '"firmware": *"A.6"' || fail "h1's register was not updated"
[ -f "$work/run2/history/h1/history.jsonl" ] || fail "h1's history did not arrive"
[ -f "$work/run2/history/h2/history.jsonl" ] || fail "h2's history did not arrive"

page="$work/run2/report/index.html"
[ -f "$page" ] || fail "no report page"
browse --dump-dom "file://$page" >"$work/dom.html" || { cat "$work/chromium.err"; fail "chromium could not open the page"; }
# row HOST TEXT...: the register row of HOST in the browser's DOM holds each TEXT.
row() {
  h=$1; shift
  line=$(tr -d '\n' <"$work/dom.html" | grep -o "<tr class=\"register [^\"]*\" data-host=\"$h\"[^>]*>.*" | sed 's#</tr>.*##')
  [ -n "$line" ] || fail "no row for $h in the browser's DOM"
  for t in "$@"; do
    case $line in *"$t"*) ;; *) fail "the row of $h does not say '$t': $line" ;; esac
  done
}
row h1 '0000510150' 'A.5/1300/160' 'A.6/1410/160' '>updated<' '&lt;i&gt;Касса&lt;/i&gt; "1" &amp; co'
row h2 '0000520150' '>refused<' '>3<'
# The reason once: a cause that holds the run's message is not followed by it again.
[ "$(printf '%s' "$line" | grep -o 'ККТ на связи' | wc -l)" = 1 ] || fail "h2's reason says the same twice: $line"
row h3 '>no run<' 'no-such-program'
grep -q '<svg id="chart"' "$work/dom.html" || fail "the chart is not in the browser's DOM"
grep -q '<rect class="after"' "$work/dom.html" || fail "the chart has no bars"
# The operator's text stays text: no element made of it.
if grep -q '<i>Касса' "$work/dom.html"; then fail "a device name became markup"; fi

# --- A canary that fails stops the play before the next wave -------------------
# h2 goes first, alone, and fails: h1 and h3 are never touched.
cat >"$work/canary.yml" <<EOF
all:
  vars:
    ansible_connection: local
    tavelin_command: $bin/tavelin
  hosts:
    h2:
      tavelin_environment: $(host_env "$work/h2")
    h1:
      tavelin_environment: $(host_env "$work/h1")
    h3:
      tavelin_environment: $(host_env "$work/h3")
EOF
hsim h3 --port 1 show --json >"$work/h3.before"
if play canary "$work/run3" "$work/canary.yml" -e '{"wave": [1, 10]}' -e max_fail=0; then
  fail "a failing canary did not fail the playbook"
fi
if grep -Eq '^h[13] +:' "$work/canary.log"; then fail "the play went on past its failing canary"; fi
hsim h3 --port 1 show --json | cmp -s - "$work/h3.before" || fail "h3's register was touched after the canary failed"
browse --dump-dom "file://$work/run3/report/index.html" >"$work/dom.html" || fail "chromium could not open the canary's page"
row h2 '0000520150' '>refused<'
row h1 '>not reached<'
row h3 '>not reached<'
grep -q '<svg id="chart"' "$work/dom.html" || fail "the canary's page has no chart"
echo "ok"
