# fish completion for vantrel and `vantrel ctl`
function __vantrel_ctl_ids
    # The identifiers (apps) or UIDs (devices) the running Vantrel lists;
    # with a third argument, only the devices connected now.
    set -l wanted .
    set -q argv[3]; and set wanted $argv[3]
    vantrel ctl --json $argv[1] 2>/dev/null | string match -ar '\{[^{}]*\}' | string match -er -- $wanted | string match -ar "\"$argv[2]\":\"[^\"]*\"" | string replace -r '^.*:"(.*)"$' '$1'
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

function __vantrel_ctl_after
    # True when the command is $argv[1] and at least $argv[2] words follow it so far.
    set -l words (__vantrel_ctl_words)
    test (count $words) -ge 1; and test "$words[1]" = $argv[1]; and test (count $words) -ge $argv[2]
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
complete -c vantrel -n __vantrel_ctl_needs_command -a 'apps devices status route follow-system volume device-volume together check-updates open quit watch autostart'
complete -c vantrel -n '__vantrel_ctl_at "route follow-system volume" 1' -a '(__vantrel_ctl_ids apps id)'
complete -c vantrel -n '__vantrel_ctl_at device-volume 1' -a '(__vantrel_ctl_ids devices uid \'"present":true\')'
complete -c vantrel -n '__vantrel_ctl_after route 2' -a '(__vantrel_ctl_ids devices uid)'
complete -c vantrel -n '__vantrel_ctl_after together 1' -a '(__vantrel_ctl_ids devices uid \'"present":true\')'
complete -c vantrel -n '__vantrel_ctl_at autostart 1' -a 'on off'
