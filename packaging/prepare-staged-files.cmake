# Run by cpack once the programs are installed, stripped, into its staging
# directory and before either package is made.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")

# Takes out the .comment section (the compilers' names and versions), as
# Debian's and the RPM distributions' own packaging does, so that the Debian
# package and the RPM carry the very same programs.
foreach(file IN LISTS staged)
  if(IS_DIRECTORY "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    execute_process(COMMAND "${CPACK_KORVU_OBJCOPY}" --remove-section=.comment "${file}"
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "objcopy failed on ${file}: ${result}")
    endif()
  endif()
endforeach()

# lintian's overrides are for the Debian package alone.
if(CPACK_GENERATOR STREQUAL "RPM")
  file(REMOVE_RECURSE "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/lintian")
  list(FILTER staged EXCLUDE REGEX "/usr/share/lintian(/|$)")
endif()

# Gives every file and directory the time of SOURCE_DATE_EPOCH, when it is
# set, so that the packages do not carry the times of this build: the
# Debian package takes it for its files by itself, rpm only clamps later
# times to it, and a file that came from the checkout is older.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" ${staged}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "touch failed on the staged files: ${result}")
  endif()
endif()
