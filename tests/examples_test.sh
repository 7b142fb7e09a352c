#!/usr/bin/env bash
# The examples of README.md and the manual page that copy, move or hand paths to a shell,
# run as written on a card whose names a careless example would lose or run: a name used
# in two folders, spaces, a leading dash, braces, quotes, a newline, and executable images
# (every file on a vfat card is mode 755) that leave a mark when run.
#   examples_test.sh SNAPWALK_BINARY SOURCE_DIR
set -euo pipefail
bin=$(realpath "$1") src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
err() { echo "FAIL: $*"; fail=1; }

# The commands: README's sh blocks and the manual page's examples, the roff undone.
commands=$(
  awk '/^```sh/ { on = 1; next } /^```/ { on = 0 } on && !/^#/' "$src/README.md"
  sed -n '/^\.SH EXAMPLES/,/^\.SH /p' "$src/doc/snapwalk.1" | sed -n 's/^\.B //p' |
    sed -e 's/\\-/-/g' -e 's/\\(ti/~/g' -e 's/\\(dq/"/g' -e "s/\\\\(aq/'/g" -e 's/\\e/\\/g'
)
examples=$(grep -F snapwalk <<<"$commands" | grep -E '\| *xargs .*\b(cp|mv)\b|set --|mapfile' || true)
[ -n "$examples" ] || err "no copy or shell example found"

# The card, under every name the examples use.
card=$work/card
mark=$work/ran
mkdir -p "$card/DCIM/100CANON" "$card/DCIM/101CANON" "$card/x{1,2}"
names=("DCIM/100CANON/IMG_0001.JPG" "DCIM/101CANON/IMG_0001.JPG" "DCIM/101CANON/card photo.JPG"
  "-lead.jpg" "x{1,2}/b{a,c}.jpg" "it's \$HOME.heic" $'new\nline.jpg' "DCIM/101CANON/notes.txt")
# Shot at distinct times, in no order of their names: a copy must keep each one's.
i=0
for name in "${names[@]}"; do
  printf '#!/bin/sh\n: >"%s"\n# %s\n' "$mark" "$name" >"$card/$name"
  chmod 755 "$card/$name"
  touch -d "@$((1500000000 + (i * 7919) % 100000)).$((i * 1234567))" "$card/$name"
  i=$((i + 1))
done
ln -s "$card" "$work/shots"
export PATH="$(dirname "$bin"):$PATH" HOME=$work/home
(cd "$card" && find . -type f ! -name '*.txt' -print0 | LC_ALL=C sort -z) >"$work/expected"

while IFS= read -r example; do
  rm -rf "$HOME" "$mark"
  mkdir -p "$HOME/import"
  command=${example//\/media\/card/$card}
  if grep -qE '\b(cp|mv)\b' <<<"$command"; then
    # Every image arrives once, under its own path, whole; nothing else arrives.
    (cd "$work" && sh -c "$command") >"$work/out" 2>&1 || err "failed: $example"$'\n'"$(cat "$work/out")"
    (cd "$HOME/import" 2>/dev/null && find . -type f -print0 | LC_ALL=C sort -z) >"$work/copied" || true
    cmp -s "$work/copied" "$work/expected" ||
      err "$example"$'\n'"copied: $(tr '\0' ' ' <"$work/copied")"$'\n'"expected: $(tr '\0' ' ' <"$work/expected")"
    while IFS= read -r -d '' rel; do
      [ -e "$HOME/import/$rel" ] || continue
      cmp -s "$card/$rel" "$HOME/import/$rel" || err "$example: $rel differs"
      [ "$(stat -c %.9Y "$card/$rel")" = "$(stat -c %.9Y "$HOME/import/$rel")" ] ||
        err "$example: $rel lost its time ($(stat -c %.9Y "$HOME/import/$rel"), shot $(stat -c %.9Y "$card/$rel"))"
    done <"$work/expected"
    # So the import lists oldest first exactly as the card does.
    (cd "$card" && snapwalk -0 -e jpg JPG jpeg JPEG heic HEIC -- .) >"$work/card-order"
    (cd "$HOME/import" && snapwalk -0 -e jpg JPG jpeg JPEG heic HEIC -- .) >"$work/import-order"
    cmp -s "$work/card-order" "$work/import-order" ||
      err "$example: the import lists in another order"$'\n'"$(tr '\0' '\n' <"$work/import-order")"
  else
    # The paths, as the shell got them, are what -0 lists.
    shell=sh
    list='printf "%s\0" "$@"'
    if grep -q mapfile <<<"$command"; then
      shell=bash
      list='printf "%s\0" "${photos[@]}"'
    fi
    (cd "$work" && $shell -c "$command"$'\n'"$list") >"$work/got" 2>"$work/err" || err "failed: $example"
    (cd "$work" && snapwalk -0 -n shots) >"$work/want"
    cmp -s "$work/got" "$work/want" || err "$example: the shell got other paths"$'\n'"$(tr '\0' '\n' <"$work/got")"
  fi
  [ ! -e "$mark" ] || err "$example: ran an image"
done <<<"$examples"

if [ $fail -ne 0 ]; then exit 1; fi
echo "examples: $(wc -l <<<"$examples") run, every image once and nothing run"
