# Run by cpack once it has made the package: each member of the package's ar archive
# (debian-binary, control.tar.gz, data.tar.gz) carries the mode of the temporary file it was
# made from, which follows the umask of whoever ran cpack. Set to 100644, the mode at the
# usual umask 022, so that a package's bytes never depend on the umask.
set(mode_file "${CMAKE_CURRENT_LIST_DIR}/ar_member_mode")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(SIZE "${package}" size)
  set(at 8)  # past "!<arch>\n"
  while(at LESS size)
    # A member's header: name 16, time 12, owner 6, group 6, mode 8, size 10, "`\n".
    file(READ "${package}" header OFFSET ${at} LIMIT 60)
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    math(EXPR mode_at "${at} + 40")
    execute_process(COMMAND dd "of=${package}" bs=1 "seek=${mode_at}" conv=notrunc status=none
                    INPUT_FILE "${mode_file}" COMMAND_ERROR_IS_FATAL ANY)
    # Members start at even offsets.
    math(EXPR at "${at} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
endforeach()
