# bash completion for wdf
_wdf() {
    local cur prev cmd i
    COMPREPLY=()
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    cmd=
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
            decode|encode|info|verify|compare|mount|umount) cmd=${COMP_WORDS[i]}; break ;;
        esac
    done
    if [[ -z $cmd ]]; then
        COMPREPLY=($(compgen -W "decode encode info verify compare --help -V --version" -- "$cur"))
        return
    fi
    case $prev in
        -o|--output) _filedir; return ;;
        -t|--type) COMPREPLY=($(compgen -W "wav flac aiff au raw ogg opus caf w64 rf64" -- "$cur")); return ;;
        --bits) COMPREPLY=($(compgen -W "8 16" -- "$cur")); return ;;
        --quality) COMPREPLY=($(compgen -W "0 1 2 3 4" -- "$cur")); return ;;
        --rate) COMPREPLY=($(compgen -W "8000 11025 12000 16000 22050 24000 32000 44100 48000" -- "$cur")); return ;;
        -j|--jobs|--start|--end|--block-bytes) return ;;
    esac
    local opts
    case $cmd in
        decode) opts="-o --output -t --type --start --end --rate --fill-gaps -f --force -j --jobs -q --quiet -v --verbose --help" ;;
        encode) opts="-o --output --bits --mono --block-bytes --quality -f --force -j --jobs -q --quiet -v --verbose --help" ;;
        info) opts="--json -j --jobs -q --quiet -v --verbose --help" ;;
        verify) opts="-j --jobs -q --quiet -v --verbose --help" ;;
        compare) opts="--help" ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$opts" -- "$cur"))
    elif [[ $cmd == encode || $cmd == compare ]]; then
        _filedir
    else
        _filedir '@(wdf|WDF)'
    fi
}
complete -F _wdf wdf
