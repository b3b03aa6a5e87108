# bash completion for tolvern: the options; after -e the word none or a
# file; a file after --exclude-from, --include-from, --summary and --metrics;
# nothing after -t (a count), -j (a number), -m (a name in the source),
# --exclude, --include (a pattern), --filter (a rule), --max-delete (a
# number or a percentage), --shard-depth (a depth), --watch-delay or
# --watch-full (numbers); top or auto after --shard; directories for the
# operands and for the values of --backup-dir and --link-dest.
# Installed as share/bash-completion/completions/tolvern, which
# bash-completion loads the first time tolvern is completed; it needs
# nothing from bash-completion itself, so `source` works too.

_tolvern()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # A value follows -e, -t, -j or -m, also at the end of a group such as -qe.
    if [[ $prev =~ ^-[hVvqisoaldHXxPF]*e$ ]]; then
        mapfile -t COMPREPLY < <(compgen -W none -- "$cur"; compgen -f -- "$cur")
        return
    fi
    # bash splits --exclude-from=FILE at the "=": the option is two words back.
    if [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
        [[ $prev =~ ^--(exclude|exclude-from|include|include-from|filter|summary|metrics|max-delete|shard|shard-depth|watch-delay|watch-full)$ ]] || prev=
    fi
    if [[ $prev =~ ^--(exclude-from|include-from|summary|metrics)$ ]]; then
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
    fi
    if [[ $cur =~ ^--(exclude-from|include-from|summary|metrics)= ]]; then
        mapfile -t COMPREPLY < <(compgen -f -P "${cur%%=*}=" -- "${cur#*=}")
        return
    fi
    # The named shards; a number K/N is the user's to type.
    if [[ $prev == --shard ]]; then
        mapfile -t COMPREPLY < <(compgen -W 'top auto' -- "$cur")
        return
    fi
    if [[ $cur == --shard=* ]]; then
        mapfile -t COMPREPLY < <(compgen -W 'top auto' -P --shard= -- "${cur#*=}")
        return
    fi
    if [[ $prev =~ ^-[hVvqisoaldHXxPF]*[tjm]$ || $prev =~ ^--(exclude|include|filter|max-delete|shard-depth|watch-delay|watch-full)$ ]]; then
        COMPREPLY=()
        return
    fi
    # A directory follows --backup-dir and --link-dest: after a blank, after
    # the "=" at which bash splits the word, or in the same word.
    local before=
    ((COMP_CWORD > 1)) && before=${COMP_WORDS[COMP_CWORD - 2]}
    if [[ $prev =~ ^--(backup-dir|link-dest)$ || ($prev == = && $before =~ ^--(backup-dir|link-dest)$) ]]; then
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return
    fi
    if [[ $cur =~ ^--(backup-dir|link-dest)= ]]; then
        mapfile -t COMPREPLY < <(compgen -d -P "${cur%%=*}=" -- "${cur#*=}")
        return
    fi
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '-h -V -v -q -i -s -o -a -l -d -H -X -x -P -F -t -j -m -e --help --version --exclude= --exclude-from= --include= --include-from= --filter= --delete-excluded --prune-empty-dirs --backup-dir= --link-dest= --max-delete= --inplace --summary= --metrics= --shard= --shard-depth= --watch --watch-delay= --watch-full=' -- "$cur")
        # No blank after a "=": the value follows it.
        [[ ${#COMPREPLY[@]} == 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
        return
    fi
    mapfile -t COMPREPLY < <(compgen -d -- "$cur")
}
complete -o filenames -F _tolvern tolvern
