#!/bin/bash
# The shell baseline of the whole-run benchmark (bench/run_bench.py): the
# uploader's job done with stock tools, one batch after another. Signs in,
# lists the folder's .xml files in byte order, and for each 2,000 of them
# builds an archive with `zip -5 -q -j` (entries named by base name, as the
# uploader names them) and sends it with `curl -F` and the bearer token.
#
#   bench/shell_baseline.sh SERVER_URL EMAIL PASSWORD FOLDER WORKDIR
#
# WORKDIR holds the lists and the archive; it must exist. Exits non-zero
# when any step fails.
set -euo pipefail

url=$1 email=$2 password=$3 folder=$4 work=$5

login=$(curl -sS -f -H 'Content-Type: application/json' \
  --data-binary "{\"email\":\"$email\",\"password\":\"$password\"}" "$url/auth/login")
token=$(printf '%s' "$login" | sed -n 's/.*"access_token" *: *"\([^"]*\)".*/\1/p')
[ -n "$token" ] || { echo "shell_baseline: no access token in: $login" >&2; exit 1; }

find "$folder" -type f -name '*.xml' | LC_ALL=C sort | split -l 2000 -a 4 - "$work/list-"

n=0
for list in "$work"/list-*; do
  n=$((n + 1))
  rm -f "$work/batch.zip"
  zip -5 -q -j "$work/batch.zip" -@ <"$list"
  curl -sS -f -o /dev/null -H "Authorization: Bearer $token" \
    -F "file=@$work/batch.zip;filename=batch-baseline-$n.zip" "$url/upload/zip-rar-processar"
done
rm -f "$work/batch.zip" "$work"/list-*
