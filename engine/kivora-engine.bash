# bash completion for kivora-engine                          -*- shell-script -*-

_kivora_engine() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null 2>&1; then
        _init_completion || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    local options="--source --dest --move --preview --order --detail --no-place
        --use-file-date --undo --quiet --summary --strict --help --version"

    case $prev in
        --order)
            COMPREPLY=($(compgen -W "date-place place-date data-luogo luogo-data" -- "$cur"))
            return
            ;;
        --detail)
            COMPREPLY=($(compgen -W "city country citta paese" -- "$cur"))
            return
            ;;
        --dest)
            COMPREPLY=($(compgen -d -- "$cur"))
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi

    # --source takes one folder or more: after it, until the next option,
    # every word is a folder.
    local i
    for ((i = cword - 1; i > 0; i--)); do
        case ${words[i]} in
            --source)
                COMPREPLY=($(compgen -d -- "$cur"))
                return
                ;;
            -*) break ;;
        esac
    done
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
} &&
    complete -o filenames -F _kivora_engine kivora-engine

# ex: filetype=sh
