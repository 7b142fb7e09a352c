#!/usr/bin/env bash
# What the completions offer, typed into real interactive shells (bash with and without
# bash-completion, zsh) and asked of fish, loaded from where installing under /usr puts
# them (as the Debian package does), once that place is checked against the shell's own
# search path.
#   completion_test.sh BUILD_DIR
#
# bash and zsh read each case on a terminal (script(1) gives them one): the words, a key
# bound to "insert every completion", then Enter. snapwalk is a shell function there that
# prints its arguments, so a result shows the words exactly as the shell parsed them after
# completion inserted them: a name that was split, left unescaped or glob-expanded shows.
set -euo pipefail
build=$(cd "$1" && pwd)
export LC_ALL=C
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
cd "$work"
mkdir 'dir with space' dir2x
touch '*.png' a.png b.png "it's.jpg" 'x"y.gif'
fail=0
ran=0

# Where each completion was installed: one file, in a directory its shell searches.
installed() {
  local found
  found=$(cd "$root" && find . -path "*/$1" -type f | sed 's/^\.//')
  [ "$(wc -l <<<"$found")" = 1 ] && [ -n "$found" ] || { echo "FAIL: $1 installed as '$found'" >&2; exit 1; }
  printf '%s' "$found"
}
bash_file=$(installed bash-completion/completions/snapwalk)
zsh_file=$(installed _snapwalk)
fish_file=$(installed snapwalk.fish)
if command -v pkg-config >/dev/null 2>&1 && pkg-config --exists bash-completion; then
  [ "$(dirname "$bash_file")" = "$(pkg-config --variable=completionsdir bash-completion)" ] ||
    { echo "FAIL: bash-completion does not look in $(dirname "$bash_file")"; fail=1; }
fi
# grep reads all of its input here: under pipefail, a grep -q that stops at the first match
# can end the writer with SIGPIPE and so fail the pipeline that matched.
if command -v zsh >/dev/null 2>&1; then
  zsh -fc 'print -l $fpath' | grep -xF "$(dirname "$zsh_file")" >/dev/null ||
    { echo "FAIL: zsh does not look in $(dirname "$zsh_file")"; fail=1; }
fi
if command -v fish >/dev/null 2>&1; then
  mkdir "$work/home"
  HOME=$work/home XDG_CONFIG_HOME=$work/home XDG_DATA_HOME=$work/home \
    fish -c 'printf "%s\n" $fish_complete_path' | grep -xF "$(dirname "$fish_file")" >/dev/null ||
    { echo "FAIL: fish does not look in $(dirname "$fish_file")"; fail=1; }
fi

exts_sorted='<DPX><EXR><GIF><HEIC><JPEG><JPG><PNG><SVG><TIFF><WEBP><dpx><exr><gif><heic><jpeg><jpg><png><svg><tiff><webp>'

# Case lines: what is typed, a tab, what the shell must print (after "RESULT:").
common_cases=$(cat <<CASES
snapwalk dir\\ w	<dir with space>
snapwalk di	<dir with space><dir2x>
snapwalk *.p	<*.png>
snapwalk \\*.p	<*.png>
snapwalk it	<it's.jpg>
snapwalk x	<x"y.gif>
snapwalk -e 	<-e>$exts_sorted
snapwalk -e jpg 	<-e><jpg>$exts_sorted
snapwalk -ejpg 	<-ejpg>$exts_sorted
snapwalk -ejp	<-ejpeg><-ejpg>
snapwalk -aejp	<-aejpeg><-aejpg>
snapwalk -e jpg -- di	<-e><jpg><--><dir with space><dir2x>
snapwalk -e jpg -a di	<-e><jpg><-a><dir with space><dir2x>
snapwalk -e=jpg di	<-e=jpg><dir with space><dir2x>
CASES
)
# (zsh inserts all matches of an open quote without closing it, which would swallow the
# lines after, so that case is bash's only.)
bash_cases="$common_cases
snapwalk 'dir w	<dir with space>
snapwalk --extensions=jp	<--extensions=jpeg><jpg>
snapwalk -e=jp	<-e=jpeg><jpg>
snapwalk -an -	<-an><-->$(printf '<%s>' --extensions --help --null --quote --version -0 -V -e -h)
snapwalk -a --no	<-a><--no-sort>"
zsh_cases="$common_cases
snapwalk --extensions=jp	<--extensions=jpeg><--extensions=jpg>
snapwalk -e=jp	<-e=jpeg><-e=jpg>
snapwalk -an -	<-an>$(printf '<%s>' --extensions --help --null --quote --version -e -h -0 -V)
snapwalk -a --no	<-a><--no-sort>"

# Types the cases into an interactive shell and compares what it printed.
check_interactive() {
  local name=$1 command=$2 setup=$3 cases=$4 input expected got
  input=$setup$'\n'
  while IFS=$'\t' read -r typed _; do input+=$typed$'\x18\n'; done <<<"$cases"
  input+=$'exit\n'
  got=$(printf '%s' "$input" | timeout 60 script -qec "$command" /dev/null |
    tr -d '\r' | grep -ao 'RESULT:<.*' | sed 's/^RESULT://') || true
  expected=$(cut -f2 <<<"$cases")
  if [ "$got" != "$expected" ]; then
    echo "FAIL: $name completion"
    diff <(paste <(cut -f1 <<<"$cases") <(printf '%s\n' "$expected")) \
         <(paste <(cut -f1 <<<"$cases") <(printf '%s\n' "$got")) || true
    fail=1
  fi
  ran=$((ran + $(wc -l <<<"$cases")))
}

# Without a pseudo-terminal (no /dev/pts) script(1) cannot give the shells one.
if ! script -qec true /dev/null </dev/null >/dev/null 2>&1; then
  echo "skipped: bash and zsh, which need a pseudo-terminal (is /dev/pts mounted?)"
  check_interactive() { :; }
fi

show='snapwalk() { printf "RESULT:"; printf "<%s>" "$@"; printf "\n"; }'
bash_setup="PS1='\$ '; bind 'set bell-style none'; bind '\"\\C-x\": insert-completions'; $show"
if [ -f /usr/share/bash-completion/bash_completion ]; then
  check_interactive "bash (with bash-completion)" "bash --norc --noprofile -i" \
    "$bash_setup; source /usr/share/bash-completion/bash_completion; source '$root$bash_file'" \
    "$bash_cases"
else
  echo "skipped: bash-completion is not installed"
fi
check_interactive "bash (plain)" "bash --norc --noprofile -i" \
  "$bash_setup; source '$root$bash_file'" "$bash_cases"

if command -v zsh >/dev/null 2>&1; then
  zsh_setup="PS1='\$ '; unsetopt BEEP; fpath=('$root$(dirname "$zsh_file")' \$fpath); autoload -U compinit; compinit -u -D"
  zsh_setup+="; _all() { compstate[insert]=all }; insert-all() { comppostfuncs=(_all); zle complete-word }"
  zsh_setup+="; zle -N insert-all; bindkey '^X' insert-all; $show"
  check_interactive zsh "zsh -f -i" "$zsh_setup" "$zsh_cases"
else
  echo "skipped: zsh is not installed"
fi

if command -v fish >/dev/null 2>&1; then
  # fish answers "complete -C" with one candidate per line (then a tab and its
  # description): compared sorted, joined with "|".
  ext_words=$(tr '<>' '\n\n' <<<"$exts_sorted" | grep . | paste -sd'|')
  fish_cases=$(cat <<CASES
snapwalk dir	dir with space/|dir2x/
snapwalk it	it's.jpg
snapwalk -e 	$ext_words
snapwalk -e jpg 	$ext_words
snapwalk -ejpg 	$ext_words
snapwalk -e=jp	-e=jpeg|-e=jpg|=JPEG|=JPG
snapwalk -ae=jp	-ae=jpeg|-ae=jpg|=JPEG|=JPG
snapwalk -e jpg -- di	dir with space/|dir2x/
snapwalk -e=jpg di	dir with space/|dir2x/
snapwalk -an -	--extensions|--help|--null|--quote|--version|-0|-V|-e|-h
CASES
)
  while IFS=$'\t' read -r typed expected; do
    got=$(fish --no-config -c "source '$root$fish_file'; complete -C \$argv[1]" "$typed" |
      cut -f1 | sort | paste -sd'|')
    [ "$got" = "$expected" ] || { echo "FAIL: fish, '$typed': got '$got', want '$expected'"; fail=1; }
    ran=$((ran + 1))
  done <<<"$fish_cases"
else
  echo "skipped: fish is not installed"
fi

[ $fail -eq 0 ] || exit 1
echo "completions: $ran checks passed"
