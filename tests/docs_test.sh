#!/usr/bin/env bash
# The manual page, the completions and the installed file list agree with the binary.
#   docs_test.sh SNAPWALK_BINARY SOURCE_DIR BUILD_DIR
set -euo pipefail
bin=$1 src=$2 build=$3
fail=0
err() { echo "FAIL: $*"; fail=1; }

# Every option of the help screen is documented and completed.
options=$("$bin" --help | grep -oE '(^| )--?[a-zA-Z0-9-]+' | tr -d ' ' | sort -u)
[ -n "$options" ] || err "no options found on the help screen"
for opt in $options; do
  roff=${opt//-/\\-}
  grep -qF -- "$roff" "$src/doc/snapwalk.1" || err "$opt missing from doc/snapwalk.1"
  grep -qE -- "(^|[^a-zA-Z0-9-])${opt}([^a-zA-Z0-9-]|$)" "$src/completions/snapwalk.bash" \
    || err "$opt missing from the bash completion"
  short_or_long=${opt#-}
  short_or_long=${short_or_long#-}
  grep -qE -- "(-s|-l) ${short_or_long}( |$)" "$src/completions/snapwalk.fish" \
    || err "$opt missing from the fish completion"
  grep -qE -- "(^|[^a-zA-Z0-9-])${opt}([^a-zA-Z0-9-]|$)" "$src/completions/_snapwalk" \
    || err "$opt missing from the zsh completion"
done

# The manual page is clean roff.
if command -v groff >/dev/null 2>&1; then
  out=$(groff -man -ww -z "$src/doc/snapwalk.1" 2>&1) || err "groff failed"
  [ -z "$out" ] || err "groff warnings: $out"
else
  echo "skipped: groff is not installed, the manual page is not linted"
fi

# The completions parse (completion_test.sh checks what they offer).
bash -n "$src/completions/snapwalk.bash" || err "bash completion does not parse"
for shell in zsh fish; do
  if command -v $shell >/dev/null 2>&1; then
    f=$src/completions/$([ $shell = zsh ] && echo _snapwalk || echo snapwalk.fish)
    $shell -n "$f" || err "$shell completion does not parse"
  fi
done

# Installation puts exactly these files under the prefix.
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
DESTDIR=$dest cmake --install "$build" --prefix /usr/local >/dev/null
expected="/usr/local/bin/snapwalk
/usr/local/share/bash-completion/completions/snapwalk
/usr/local/share/doc/snapwalk/changelog.gz
/usr/local/share/doc/snapwalk/copyright
/usr/local/share/fish/vendor_completions.d/snapwalk.fish
/usr/local/share/man/man1/snapwalk.1.gz
/usr/local/share/zsh/site-functions/_snapwalk"
got=$(cd "$dest" && find . -type f | sed 's/^\.//' | LC_ALL=C sort)
[ "$got" = "$expected" ] || err "installed files differ:"$'\n'"$got"
"$dest/usr/local/bin/snapwalk" --version | grep -x 'snapwalk 0.1.0' >/dev/null || err "installed binary does not run"
# The compressed manual page is the page itself, and man finds it.
cmp -s <(gzip -dc "$dest/usr/local/share/man/man1/snapwalk.1.gz") "$src/doc/snapwalk.1" \
  || err "the installed manual page is not doc/snapwalk.1"
if command -v man >/dev/null 2>&1; then
  MANPAGER=cat man -M "$dest/usr/local/share/man" snapwalk 2>/dev/null | grep 'SNAPWALK(1)' >/dev/null \
    || err "man does not find the installed page"
fi

if [ $fail -ne 0 ]; then exit 1; fi
echo "docs and installation: ok"
