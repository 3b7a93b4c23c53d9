# SPDX-License-Identifier: GPL-2.0-or-later
# fish completion of quilctl. The command words come from quilctl itself
# (quilctl list --names), so this file never lists them; the options are those of
# quilctl --help.

# The words of the command line so far that are no options or option values: the
# command, then its kind or value.
function __quilctl_words
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l skip 0
    for token in $tokens
        if test $skip -eq 1
            set skip 0
            continue
        end
        switch $token
            case --serviceid --timeout --path --ap --modem --dev --oem --op --limit
                set skip 1
            case '-*'
            case '*'
                echo $token
        end
    end
end

# Exactly these words before the cursor (none: the command is next).
function __quilctl_after
    set -l words (__quilctl_words)
    test "$words" = "$argv"
end

function __quilctl_flash_kind
    set -l words (__quilctl_words)
    test "$words[1]" = flash -a "$words[2]" = $argv[1]
end

complete -c quilctl -f
complete -c quilctl -s j -l json -d 'One JSON object per reply, signal and failure'
complete -c quilctl -s v -l verbose -d 'Every D-Bus call and its time, on standard error'
complete -c quilctl -s V -l version -d 'Versions of quilctl and of the helper'
complete -c quilctl -s h -l help -d 'Help'
complete -c quilctl -l serviceid -x -d 'Service id of the requests'
complete -c quilctl -l timeout -x -d 'Seconds a request may take'

complete -c quilctl -n '__quilctl_after' -a '(quilctl list --names 2>/dev/null)'
complete -c quilctl -n '__quilctl_after help' -a '(quilctl list --names 2>/dev/null)'
complete -c quilctl -n '__quilctl_after list' -l names -d 'The command words only'
complete -c quilctl -n '__quilctl_after history' -l limit -x -d 'The newest N records only'
complete -c quilctl -n '__quilctl_after flash' -a 'fastboot edl'
complete -c quilctl -n '__quilctl_flash_kind fastboot' -l path -x -a '(__fish_complete_directories)' -d 'Package directory'
complete -c quilctl -n '__quilctl_flash_kind fastboot' -l dev -x -d 'Device pack'
complete -c quilctl -n '__quilctl_flash_kind fastboot' -l oem -x -d 'OEM pack'
complete -c quilctl -n '__quilctl_flash_kind fastboot' -l op -x -d 'Operator pack'
complete -c quilctl -n '__quilctl_flash_kind fastboot; or __quilctl_flash_kind edl' -l ap -x -d 'AP images'
complete -c quilctl -n '__quilctl_flash_kind fastboot; or __quilctl_flash_kind edl' -l modem -x -d 'Modem images'
