# fish completion for vantrel and `vantrel ctl`
function __vantrel_ctl_ids
    # The identifiers (apps) or UIDs (devices) the running Vantrel lists.
    vantrel ctl --json $argv[1] 2>/dev/null | string match -ar "\"$argv[2]\":\"[^\"]*\"" | string replace -r '^.*:"(.*)"$' '$1'
end

function __vantrel_ctl_words
    # The words after "ctl" that are no options.
    set -l words (commandline -opc)
    for word in $words[3..-1]
        string match -q -- '-*' $word; or echo $word
    end
end

function __vantrel_ctl_needs_command
    set -l words (commandline -opc)
    test "$words[2]" = ctl; and test (count (__vantrel_ctl_words)) -eq 0
end

function __vantrel_ctl_at
    # True when the command is $argv[1] and $argv[2] words follow it so far.
    set -l words (__vantrel_ctl_words)
    test (count $words) -ge 1; and contains -- $words[1] (string split ' ' $argv[1]); and test (count $words) -eq $argv[2]
end

complete -c vantrel -f
complete -c vantrel -n 'test (count (commandline -opc)) -eq 1' -a ctl -d 'drive the running Vantrel'
complete -c vantrel -n 'test (count (commandline -opc)) -eq 1' -l headless -d 'run without the tray and the panel'
complete -c vantrel -n 'test (count (commandline -opc)) -eq 1' -l help -d 'print help'
complete -c vantrel -n 'test (count (commandline -opc)) -eq 1' -l version -d 'print the version'
complete -c vantrel -n '__fish_seen_subcommand_from ctl' -l json -d 'print JSON'
complete -c vantrel -n '__fish_seen_subcommand_from ctl' -l stop -d 'with together: stop playing together'
complete -c vantrel -n __vantrel_ctl_needs_command -a 'apps devices status route follow-system volume device-volume together check-updates open quit watch'
complete -c vantrel -n '__vantrel_ctl_at "route follow-system volume" 1' -a '(__vantrel_ctl_ids apps id)'
complete -c vantrel -n '__vantrel_ctl_at device-volume 1' -a '(__vantrel_ctl_ids devices uid)'
complete -c vantrel -n '__vantrel_ctl_words | string match -q route; and test (count (__vantrel_ctl_words)) -ge 2' -a '(__vantrel_ctl_ids devices uid)'
complete -c vantrel -n '__vantrel_ctl_words | head -n1 | string match -q together' -a '(__vantrel_ctl_ids devices uid)'
