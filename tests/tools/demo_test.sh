#!/usr/bin/env bash
# demo_test.sh SOURCE_DIR BIN_DIR WORK_DIR
set -euo pipefail
src="$1" bin="$2" work="$3"
rm -rf "$work"/run-* "$work"/cmd-* "$work"/stop-*
mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
left_running() { pgrep -f -- "$1" >/dev/null 2>&1; }

# Issue #24: a speed that is no number was accepted and silently not applied.
for bad in abc 0 -3 1e9 ""; do
  if out="$(ZENTRIK_DEMO_BIN="$bin" bash "$src/scripts/demo" --small --speed "$bad" --folder "$work/bad-$$" 2>&1)"; then
    fail "--speed '$bad' was accepted"
  fi
  grep -q -- "--speed ждёт число от 1 до 1000" <<<"$out" || fail "--speed '$bad': $out"
  [ ! -e "$work/bad-$$" ] || fail "--speed '$bad' created the demo folder"
done

# A whole demo on the small world.
ZENTRIK_DEMO_BIN="$bin" bash "$src/scripts/demo" --small --speed 200 --folder "$work/run-$$" >"$work/run-$$.log" 2>&1 \
  || { tail -n 40 "$work/run-$$.log" >&2; fail "scripts/demo failed"; }
grep -q "Проанализировано:" "$work/run-$$.log" || fail "no dashboard"
analysed="$(grep -o 'Проанализировано: *[0-9]*' "$work/run-$$.log" | grep -o '[0-9]*$' | head -n 1)"
[ "${analysed:-0}" -ge 10 ] || fail "only ${analysed:-0} leads scored"
export_file="$(grep -o 'Лиды выгружены в [^ ]*' "$work/run-$$.log" | sed 's/Лиды выгружены в //')"
[ -s "$export_file" ] || fail "no export file"
head -c 2 "$export_file" | grep -q PK || fail "the export is not an XLSX (zip) file"
! grep -q KORVANA_ "$work/run-$$/data/.env" || fail "sandbox settings written into .env"
! left_running "$work/run-$$/world.json" || fail "the sandbox outlived the demo"
! left_running "$work/run-$$/ai.port" || fail "the AI service outlived the demo"
grep -q "«Демо: психолог»: completed" "$work/run-$$.log" || fail "the search run did not complete"

# The same pipeline through korvana's one-shot commands.
ZENTRIK_DEMO_BIN="$bin" bash "$src/scripts/demo" --small --commands --speed 200 --folder "$work/cmd-$$" \
  >"$work/cmd-$$.log" 2>&1 || { tail -n 40 "$work/cmd-$$.log" >&2; fail "scripts/demo --commands failed"; }
grep -q "Анализ завершён" "$work/cmd-$$.log" || fail "korvana --analyze-now did not finish"
[ -s "$(grep -o 'Лиды выгружены в [^ ]*' "$work/cmd-$$.log" | sed 's/Лиды выгружены в //')" ] || fail "no export"

# Ctrl+C twice while the demo runs (the first finishes the search early, the
# second stops it): everything it started ends with it. Job control puts the
# demo in a process group of its own, which gets the signal as a terminal's
# Ctrl+C would deliver it.
set -m
ZENTRIK_DEMO_BIN="$bin" bash "$src/scripts/demo" --small --speed 1 --folder "$work/stop-$$" >"$work/stop-$$.log" 2>&1 &
demo=$!
for _ in $(seq 1 300); do
  grep -q "В процессе" "$work/stop-$$.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "В процессе" "$work/stop-$$.log" || { kill -9 -- "-$demo"; fail "the demo did not get to the search"; }
kill -INT -- "-$demo"
sleep 0.2
kill -INT -- "-$demo"
for _ in $(seq 1 100); do
  kill -0 "$demo" 2>/dev/null || break
  sleep 0.1
done
! kill -0 "$demo" 2>/dev/null || { kill -9 -- "-$demo"; fail "the demo ignored Ctrl+C"; }
sleep 0.5
# Whichever Ctrl+C reached the run first decides: finished early or stopped.
grep -Eq "«Демо: психолог»: (stopped|completed)" "$work/stop-$$.log" || fail "the interrupted run is not recorded as ended"
! left_running "$work/stop-$$/world.json" || fail "the sandbox outlived Ctrl+C"
! left_running "$work/stop-$$/ai.port" || fail "the AI service outlived Ctrl+C"
for p in $(pgrep -f -- "$bin/demo-search" || true); do
  [ "$(readlink "/proc/$p/cwd" 2>/dev/null)" != "$work/stop-$$/data" ] || fail "the search outlived Ctrl+C"
done
echo "1 passed, 0 failed"
