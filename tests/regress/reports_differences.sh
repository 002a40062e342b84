#!/usr/bin/env bash
# tavro_regress against a changed copy of one set's expected outputs: every kind of change is
# reported with its file, its print, pair or position, and the old and the new value, and the run
# fails; --refresh then rewrites the copy (removing what is no longer produced) so that the next
# comparison passes.
#
#   reports_differences.sh TAVRO_REGRESS DATA_DIR EXPECTED_DIR WORK_DIR
set -euo pipefail
regress=$1 data=$2 expected=$3 work=$4
set=fvc2002-db1b
rm -rf "$work"
mkdir -p "$work/expected/records" "$work/expected/dumps" "$work/expected/scores"
cp "$expected/records/$set.txt" "$work/expected/records/"
cp -r "$expected/dumps/$set"-* "$work/expected/dumps/"
cp "$expected/scores/$set"-*.codematch.txt "$work/expected/scores/"
copy=$work/expected
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# A record's byte 32, the angle of its first minutia: the line "101_2 <hex>" has the byte's two
# digits after the name and a space.
records=$copy/records/$set.txt
old_angle=$((16#$(awk '$1 == "101_2" { print substr($2, 65, 2) }' "$records")))
new_angle=$(((old_angle + 1) % 256))
awk -v b="$(printf %02x "$new_angle")" \
  '$1 == "101_2" { $2 = substr($2, 1, 64) b substr($2, 67) } { print }' "$records" > "$work/r" &&
  mv "$work/r" "$records"

# A print gone from the listing: the others are still compared print by print.
removed_record=$(awk '$1 == "105_3" { print $2 }' "$records")
sed -i '/^105_3 /d' "$records"

# One block of a stored raster: (30, 20) of the 60 x 58 mask, after its 13-byte header.
mask=$copy/dumps/$set-101_1/05-mask.pgm
offset=$((13 + 20 * 60 + 30))
old_pixel=$(od -An -tu1 -j "$offset" -N1 "$mask" | tr -d ' ')
new_pixel=$((old_pixel ^ 1))
printf "$(printf '\\%03o' "$new_pixel")" | dd of="$mask" bs=1 seek="$offset" conv=notrunc status=none

# A digest of a raster kept as its SHA-256 only, a line of a text dump, a dump gone from the copy
# and one the extraction does not write.
sums=$copy/dumps/$set-101_1/SHA256SUMS
sed -i "s/^[0-9a-f]\{64\}  14-skeleton.pgm$/$(printf '0%.0s' {1..64})  14-skeleton.pgm/" "$sums"
limited=$copy/dumps/$set-101_1/24-limited.txt
old_line=$(sed -n 2p "$limited")
sed -i '2s/^/9/' "$limited"
rm "$copy/dumps/$set-108_6/06-singular-points.txt"
echo stale > "$copy/dumps/$set-101_1/26-gone.txt"

# A cell of another extractor's matrix: first template 103_4, second 101_1 (the first column).
matrix=$copy/scores/$set-mindtct.codematch.txt
old_score=$(awk '$1 == "103_4" { print $2 }' "$matrix")
awk '$1 == "103_4" { $2 = $2 + 7 } { print }' "$matrix" > "$work/m" && mv "$work/m" "$matrix"

run() { "$regress" --threads 4 --set "$set" --data "$data" --expected "$copy" "$@"; }
set +e
run records dumps codematch > "$work/report.txt" 2>&1
rc=$?
set -e
cat "$work/report.txt"
[ "$rc" -eq 1 ] || fail "the comparison gave $rc, not 1"
expect() { grep -qF -- "$1" "$work/report.txt" || fail "no report of: $1"; }
expect "records/$set.txt: print 101_2: "
expect "first difference at byte 32 (old $new_angle, new $old_angle); minutia 0: old "
expect "angle $new_angle quality"
expect "records/$set.txt: print 105_3: old \"(none)\", new \"${removed_record:0:100}...\""
expect "dumps/$set-101_1/05-mask.pgm: value at (30, 20): old $new_pixel, new $old_pixel"
expect "dumps/$set-101_1/SHA256SUMS: 14-skeleton.pgm (kept as its SHA-256 only): old $(printf '0%.0s' {1..16})..., new "
expect "dumps/$set-101_1/24-limited.txt: line 2: old \"9$old_line\", new \"$old_line\""
expect "dumps/$set-108_6/06-singular-points.txt: missing from the expected outputs"
expect "dumps/$set-101_1/26-gone.txt: expected, but no longer produced"
expect "dumps/$set-101_1: the first stage that differs is 05-mask.pgm"
expect "dumps/$set-108_6: the first stage that differs is 06-singular-points.txt"
expect "scores/$set-mindtct.codematch.txt: pair 103_4 x 101_1: old $((old_score + 7)), new $old_score"
# Only the changed files are reported, and nothing of the set not asked for.
[ "$(grep -cE '^(records|dumps|scores)/' "$work/report.txt")" -eq 10 ] || fail "other files reported too"

# The matrices are refreshed by the same steps as the records and dumps, which are quicker to make.
run --refresh records dumps > "$work/refresh.txt"
grep -qF "removed dumps/$set-101_1/26-gone.txt" "$work/refresh.txt" || fail "the stale dump was not removed"
[ ! -e "$copy/dumps/$set-101_1/26-gone.txt" ] || fail "the stale dump is still there"
run records dumps > "$work/again.txt" || fail "the refreshed copy still differs: $(cat "$work/again.txt")"
cmp -s "$records" "$expected/records/$set.txt" || fail "the refreshed records differ from the committed ones"
cmp -s "$mask" "$expected/dumps/$set-101_1/05-mask.pgm" || fail "the refreshed mask differs from the committed one"
[ "$failures" -eq 0 ]
