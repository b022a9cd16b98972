# bash completion for vantrel and `vantrel ctl`
_vantrel_ctl_ids() {
    # The identifiers (apps) or UIDs (devices) the running Vantrel lists;
    # with a third argument, only the devices connected now.
    vantrel ctl --json "$1" 2>/dev/null | grep -o '{[^{}]*}' | grep -e "${3:-.}" |
        grep -o "\"$2\":\"[^\"]*\"" | cut -d'"' -f4
}

_vantrel() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    if [[ $COMP_CWORD -eq 1 ]]; then
        COMPREPLY=($(compgen -W "ctl --headless --no-simulator-window --world --audio --help --version" -- "$cur"))
        return
    fi
    [[ ${COMP_WORDS[1]} == ctl ]] || return
    local words=() i
    for ((i = 2; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == -* ]] || words+=("${COMP_WORDS[i]}")
    done
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "--json --help --stop" -- "$cur"))
        return
    fi
    if [[ ${#words[@]} -eq 0 ]]; then
        COMPREPLY=($(compgen -W "apps devices status route follow-system volume device-volume together check-updates open quit watch autostart" -- "$cur"))
        return
    fi
    case ${words[0]} in
        route)
            if [[ ${#words[@]} -eq 1 ]]; then
                COMPREPLY=($(compgen -W "$(_vantrel_ctl_ids apps id)" -- "$cur"))
            else
                COMPREPLY=($(compgen -W "$(_vantrel_ctl_ids devices uid)" -- "$cur"))
            fi ;;
        follow-system|volume)
            [[ ${#words[@]} -eq 1 ]] && COMPREPLY=($(compgen -W "$(_vantrel_ctl_ids apps id)" -- "$cur")) ;;
        device-volume)
            [[ ${#words[@]} -eq 1 ]] && COMPREPLY=($(compgen -W "$(_vantrel_ctl_ids devices uid '"present":true')" -- "$cur")) ;;
        together)
            COMPREPLY=($(compgen -W "$(_vantrel_ctl_ids devices uid '"present":true')" -- "$cur")) ;;
        autostart)
            [[ ${#words[@]} -eq 1 ]] && COMPREPLY=($(compgen -W "on off" -- "$cur")) ;;
    esac
}
complete -F _vantrel vantrel
