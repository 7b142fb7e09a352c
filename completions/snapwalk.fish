# fish completion for snapwalk
complete -c snapwalk -s a -l all -d 'Enable processing of hidden subfiles/directories of targets'
complete -c snapwalk -s n -l no-sort -d 'Disable sorting by last modified time'
complete -c snapwalk -s 0 -l null -d 'Use null as separator, not newline'
complete -c snapwalk -l quote -d 'Escape paths'
complete -c snapwalk -s e -l extensions -r -d 'File extensions to filter for' -a 'jpg jpeg png webp gif heic tiff dpx exr svg'
complete -c snapwalk -s h -l help -d 'Prints help information'
complete -c snapwalk -s V -l version -d 'Prints version information'
complete -c snapwalk -F
