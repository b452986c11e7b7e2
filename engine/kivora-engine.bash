# bash completion for kivora-engine
_kivora_engine() {
  local cur prev
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD - 1]}

  case $prev in
    --order)
      mapfile -t COMPREPLY < <(compgen -W "date-place place-date data-luogo luogo-data" -- "$cur")
      return
      ;;
    --detail)
      mapfile -t COMPREPLY < <(compgen -W "city country area citta paese" -- "$cur")
      return
      ;;
    --dest)
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return
      ;;
    --report)
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
  esac

  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "--source --dest --move --preview --order --detail
      --no-place --no-companions --use-file-date --include-trash --computer-time --report --undo
      --trust-log --last-run --quiet --summary --strict
      --version
      --help" -- "$cur")
    return
  fi

  # The folders after --source, up to the next option.
  local i
  for ((i = COMP_CWORD - 1; i > 0; i--)); do
    case ${COMP_WORDS[i]} in
      --source)
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return
        ;;
      -*) break ;;
    esac
  done
}
complete -o filenames -F _kivora_engine kivora-engine
