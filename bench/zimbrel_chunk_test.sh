#!/usr/bin/env bash
# Checks the zimbrel-chunk tool end to end: zimbrel_chunk_test.sh TOOL PICTURE
set -euo pipefail
tool=$1
picture=$2
fail() { echo "FAIL: $*" >&2; exit 1; }

out=$("$tool" --min 4096 --avg 16384 --max 65535 "$picture")
# Published FastCDC (2020) boundaries of the picture for these parameters.
[ "$(echo "$out" | awk '$1 != "file" { print $1, $2 }')" = "0 21325
21325 17140
38465 28084
66549 18217
84766 24700" ] || fail "chunk boundaries: $out"
# Every chunk hash and the file hash as b3sum computes them.
while read -r offset length hash; do
  if [ "$offset" = file ]; then
    [ "$length" = "$(b3sum --no-names "$picture")" ] || fail "file hash"
    [ "$hash" = "$(stat -c %s "$picture")" ] || fail "file bytes"
  else
    expected=$(dd if="$picture" iflag=skip_bytes,count_bytes skip="$offset" count="$length" \
      status=none | b3sum --no-names)
    [ "$hash" = "$expected" ] || fail "hash of chunk at $offset"
  fi
done <<< "$out"

status=0
err=$("$tool" --min 4096 --avg 16000 --max 65535 "$picture" 2>&1 >/dev/null) || status=$?
[ "$status" = 2 ] || fail "refused parameters exit $status"
[[ "$err" == *"chunk_avg must be a power of two between 256 B and 4 MiB"* ]] || fail "text: $err"

status=0
"$tool" --min 4096 --avg 16384 --max 65535 "$picture.missing" 2>/dev/null || status=$?
[ "$status" = 1 ] || fail "missing file exit $status"
echo ok
