#!/usr/bin/env bash
# The line view over 1,000,000 records in PostgreSQL (generated in the server, 100 days of a line
# of 8 stations): how long the page of today takes, cold and cached; how soon a new record reaches an open page; and how many
# queries one new record costs the database with 20 pages open.
# usage: bench/line_view_bench.sh BUILD_DIR [RECORDS]
set -uo pipefail
export LC_ALL=C
build=$1
rows=${2:-1000000}
pg=/usr/lib/postgresql/15/bin
work=$(mktemp -d)
chmod 755 "$work"
pids=()
as_pg=()
# The server refuses to run as root: then it runs as nobody.
if [ "$(id -u)" = 0 ]; then
  chown nobody "$work"
  as_pg=(runuser -u nobody --)
fi
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  "${as_pg[@]}" "$pg/pg_ctl" -D "$work/data" -m immediate stop >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
port=54331
"${as_pg[@]}" "$pg/initdb" -D "$work/data" -U ssi --auth=trust --no-locale -E UTF8 --no-sync \
  >/dev/null || exit 1
cat >>"$work/data/postgresql.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$work'
port = $port
fsync = off
log_statement = 'all'
log_destination = 'stderr'
logging_collector = off
CONF
"${as_pg[@]}" "$pg/pg_ctl" -D "$work/data" -l "$work/server.log" -w start >/dev/null || exit 1
psql=("$pg/psql" -q -h "$work" -p "$port" -U ssi -v ON_ERROR_STOP=1)
"${psql[@]}" -d postgres -c 'CREATE DATABASE line' || exit 1
url="postgresql://ssi@$(printf %s "$work" | sed 's|/|%2F|g'):$port/line"
# The records' own code makes the table.
"$build/ssi-cli" records --record "$url" >/dev/null || exit 1
t0=$EPOCHREALTIME
"${psql[@]}" -d line <<SQL || exit 1
INSERT INTO ssi_records (run, attempt, time, station, port, serial, host, device, output_code,
  full_scale, turns, result, detail, seconds)
SELECT 'bench', n, now() - (n * interval '1 second' * 86400 * 100 / $rows), 'S' || (n % 8),
  '/dev/ttyUSB' || (n % 8), 'SN-' || (n / 2), 'bench', 'multiturn24', 'binary', 1048576, 256,
  CASE WHEN n % 50 = 0 THEN 'verify failed' WHEN n % 97 = 0 THEN 'wrong type' ELSE 'verified' END,
  CASE WHEN n % 50 = 0 THEN 'full_scale read 4096' ELSE NULL END, 2.5
FROM generate_series(1, $rows) AS n;
ANALYZE ssi_records;
SQL
awk -v a="$t0" -v b="$EPOCHREALTIME" -v n="$rows" \
  'BEGIN { printf "%d records generated in %.1f s\n", n, b - a }'

"$build/ssi-cli" line-view --record "$url" --listen 127.0.0.1:0 >"$work/view.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q 'http://' "$work/view.out" && break; sleep 0.1; done
base=$(grep -o 'http://[0-9.:]*/' "$work/view.out") || { cat "$work/view.out"; exit 1; }
day=$(date -u +%Y-%m-%dT00:00:00Z)
summary="${base}api/summary?from=$day&to=$(date -u -d '+1 day' +%Y-%m-%dT00:00:00Z)&day=$day"
page() {
  local total=0 t
  for part in "" line.js line.css; do
    t=$(curl -s -o /dev/null -w '%{time_total}' "$base$part")
    total=$(awk -v a="$total" -v b="$t" 'BEGIN { print a + b }')
  done
  t=$(curl -s -o /dev/null -w '%{time_total}' "$summary")
  awk -v a="$total" -v b="$t" -v what="$1" 'BEGIN {
    s = a + b
    printf "page complete (%s): %.3f s (figures %.3f s) [%s: at most 1 s]\n", what, s, b,
      (s <= 1 ? "goal met" : "goal missed") }'
}
page "cold, today of 100 days"
page "cached"

# 20 open pages; one record; each page asks for the figures again, as the page does.
for i in $(seq 20); do
  curl -sN "${base}api/events" >"$work/page$i" &
  pids+=($!)
done
sleep 0.5
# Qt's driver prepares, executes and deallocates each query: the executions are counted.
queries() { grep 'statement: ' "$work/server.log" | grep -vcE 'statement: (PREPARE|DEALLOCATE)'; }
before=$(queries)
t0=$EPOCHREALTIME
"${psql[@]}" -d line -c "INSERT INTO ssi_records (run, attempt, time, station, port, result, seconds, serial)
  VALUES ('bench-live', 1, now(), 'S1', '/dev/ttyUSB1', 'verified', 2.5, 'LIVE-1')" \
  -c "NOTIFY ssi_records"
while ! grep -q LIVE-1 "$work/page20"; do
  (( $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { print (b - a > 5) }') )) && break
  sleep 0.005
done
awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN {
  s = b - a
  printf "new record on the 20th open page: %.3f s after the insert [%s: at most 1 s]\n", s,
    (s <= 1 ? "goal met" : "goal missed") }'
asks=()
for i in $(seq 20); do
  curl -s -o /dev/null "$summary" &
  asks+=($!)
done
wait "${asks[@]}"
after=$(queries)
view_queries=$((after - before - 2)) # less the insert and the notify
echo "queries for one new record with 20 pages open, each asking for the figures again:" \
  "$view_queries [$( ((view_queries <= 6)) && echo "goal met" || echo "goal missed"): one for the new rows and one set of figures for all pages (5)]"
