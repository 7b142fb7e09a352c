# bash completion for snapwalk                                 -*- shell-script -*-
#
# Options not given yet, extension words where the command line takes extensions, and file
# names otherwise: each name offered whole, never split at spaces or glob-expanded, and
# escaped by bash as it is inserted. Uses bash-completion's helpers where it is loaded.

_snapwalk_extensions='jpg jpeg png webp gif heic tiff dpx exr svg JPG JPEG PNG WEBP GIF HEIC TIFF DPX EXR SVG'

# The word with its shell quoting taken off, without evaluating it.
_snapwalk_dequote() {
  local word=$1 out='' quote='' c i
  for ((i = 0; i < ${#word}; i++)); do
    c=${word:i:1}
    if [[ -n $quote ]]; then
      if [[ $c == "$quote" ]]; then
        quote=''
      elif [[ $quote == '"' && $c == '\' && $((i + 1)) -lt ${#word} ]]; then
        ((i++))
        out+=${word:i:1}
      else
        out+=$c
      fi
    elif [[ $c == "'" || $c == '"' ]]; then
      quote=$c
    elif [[ $c == '\' && $((i + 1)) -lt ${#word} ]]; then
      ((i++))
      out+=${word:i:1}
    else
      out+=$c
    fi
  done
  printf '%s' "$out"
}

_snapwalk() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi
  # bash splits "--extensions=jp" at "=" (COMP_WORDBREAKS); put the word back together.
  if [[ $cur == = && $cword -gt 1 ]]; then
    prev=${words[cword - 1]}
    cur='='
  elif [[ $prev == = && $cword -gt 2 ]]; then
    prev=${words[cword - 2]}
    cur="=$cur"
  fi

  # What the words before this one say: switches given, and whether the word being
  # completed is an extension (every plain word after -e is, until an option or "--").
  local -A given=()
  local values=0 targets_only=0 w i
  for ((i = 1; i < cword; i++)); do
    w=${words[i]}
    [[ $w == = ]] && continue
    if ((targets_only)); then
      continue
    elif [[ $w == -- ]]; then
      targets_only=1 values=0
    elif [[ $w == --* ]]; then
      values=0
      case ${w%%=*} in
        --all) given[a]=1 ;;
        --no-sort) given[n]=1 ;;
        --null) given[0]=1 ;;
        --quote) given[q]=1 ;;
        --extensions) [[ $w == *=* || ${words[i + 1]} == = ]] || values=1 ;;
      esac
    elif [[ $w == -?* ]]; then
      values=0
      local letters=${w#-} k
      for ((k = 0; k < ${#letters}; k++)); do
        case ${letters:k:1} in
          a | n | 0) given[${letters:k:1}]=1 ;;
          e)
            # "-e" and "-ejpg" take further words; "-e=jpg" takes exactly one.
            [[ ${letters:k+1:1} == = || ${words[i + 1]} == = ]] || values=1
            break
            ;;
        esac
      done
    fi
  done

  if ((!targets_only)); then
    # An extension straight after the letter: "-ejp", "-aejp".
    if [[ $cur =~ ^(-[an0]*e)([^=].*)$ ]]; then
      local option=${BASH_REMATCH[1]}
      _snapwalk_offer_words "$_snapwalk_extensions" "${BASH_REMATCH[2]}"
      COMPREPLY=("${COMPREPLY[@]/#/$option}")
      return
    fi
    case $cur in
      =*)
        if [[ $prev == --extensions || $prev == -e || $prev == -*e ]]; then
          _snapwalk_offer_words "$_snapwalk_extensions" "${cur#=}"
          return
        fi
        ;;
      -*)
        local opts=() o
        [[ ${given[a]-} ]] || opts+=(-a --all)
        [[ ${given[n]-} ]] || opts+=(-n --no-sort)
        [[ ${given[0]-} ]] || opts+=(-0 --null)
        [[ ${given[q]-} ]] || opts+=(--quote)
        opts+=(-e --extensions -h --help -V --version --)
        _snapwalk_offer_words "${opts[*]}" "$cur"
        return
        ;;
    esac
    if ((values)); then
      _snapwalk_offer_words "$_snapwalk_extensions" "$cur"
      return
    fi
  fi

  if declare -F _filedir >/dev/null; then
    _filedir
  else
    compopt -o filenames 2>/dev/null
    COMPREPLY=()
    local name
    while IFS= read -r name; do
      COMPREPLY+=("$name")
    done < <(compgen -f -- "$(_snapwalk_dequote "$cur")")
  fi
}

# Words from a list that start with a prefix, one reply each.
_snapwalk_offer_words() {
  COMPREPLY=()
  local word
  for word in $1; do
    [[ $word == "$2"* ]] && COMPREPLY+=("$word")
  done
}

complete -F _snapwalk snapwalk
