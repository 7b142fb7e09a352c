# fish completion for snapwalk: options not given yet, extension words where the command
# line takes extensions (every plain word after -e is one, up to the next option or "--"),
# file names otherwise.

set -g __snapwalk_extensions jpg jpeg png webp gif heic tiff dpx exr svg JPG JPEG PNG WEBP GIF HEIC TIFF DPX EXR SVG

# Whether the word being completed follows "-e VALUE" (or "-eVALUE") with nothing but
# plain words since.
function __snapwalk_takes_extension
    set -l values 0
    for word in (commandline -opc)[2..-1]
        switch $word
            case --
                return 1
            case --extensions
                set values 1
            case '--*'
                set values 0
            case '-?*'
                # "-e" and "-ejpg" (after other letters or not) take further words; "-e=jpg"
                # takes one.
                if string match -qr '^-[an0]*e([^=].*)?$' -- $word
                    set values 1
                else
                    set values 0
                end
        end
    end
    test $values = 1
end

complete -c snapwalk -s a -l all -n 'not __fish_seen_argument -s a -l all' -d 'Enable processing of hidden subfiles/directories of targets'
complete -c snapwalk -s n -l no-sort -n 'not __fish_seen_argument -s n -l no-sort' -d 'Disable sorting by last modified time'
complete -c snapwalk -s 0 -l null -n 'not __fish_seen_argument -s 0 -l null' -d 'Use null as separator, not newline'
complete -c snapwalk -l quote -n 'not __fish_seen_argument -l quote' -d 'Escape paths'
complete -c snapwalk -s e -l extensions -x -a "$__snapwalk_extensions" -d 'File extensions to filter for'
complete -c snapwalk -n __snapwalk_takes_extension -f -a "$__snapwalk_extensions" -d 'File extension'
# "-e=VALUE": fish completes the value after the letter, "=" and all.
complete -c snapwalk -s e -x -n 'string match -qr -- "^-[an0]*e=" (commandline -ct)' -a "$(string join ' ' -- =$__snapwalk_extensions)" -d 'File extensions to filter for'
complete -c snapwalk -s h -l help -d 'Prints help information'
complete -c snapwalk -s V -l version -d 'Prints version information'
