# bash completion for snapwalk
_snapwalk() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  local opts="-a --all -n --no-sort -0 --null --quote -e --extensions -h --help -V --version"
  case $prev in
    -e|--extensions)
      COMPREPLY=($(compgen -W "jpg jpeg png webp gif heic tiff dpx exr svg JPG JPEG PNG HEIC" -- "$cur"))
      return
      ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
  else
    compopt -o filenames 2>/dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -F _snapwalk snapwalk
