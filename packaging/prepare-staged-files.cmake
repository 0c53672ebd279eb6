# Run by cpack once the programs are installed into its staging directory
# and before either package is made: once for each package.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")

# Each program's debug information goes to debug-files/, at the path where
# debuggers look it up by the program's build-id, for the debug packages;
# then the program is stripped, its .comment section (the compilers' names
# and versions) taken out too, as Debian's and the RPM distributions' own
# packaging does, so that the Debian package and the RPM carry the very same
# programs.
foreach(file IN LISTS staged)
  if(IS_DIRECTORY "${file}")
    continue()
  endif()
  file(READ "${file}" magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  # readelf speaks the builder's language: "Build ID:" in the C locale's.
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C LANGUAGE= "${CPACK_KORVU_READELF}" --notes "${file}"
                  OUTPUT_VARIABLE notes RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${file} has no build-id, by which its debug information is found")
  endif()
  set(debug_file "${CPACK_KORVU_DEBUG_FILES}/usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
  get_filename_component(debug_dir "${debug_file}" DIRECTORY)
  file(MAKE_DIRECTORY "${debug_dir}")
  execute_process(COMMAND "${CPACK_KORVU_OBJCOPY}" --only-keep-debug --compress-debug-sections=zlib
                          "${file}" "${debug_file}"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "objcopy could not keep the debug information of ${file}: ${result}")
  endif()
  execute_process(COMMAND "${CPACK_KORVU_STRIP}" --remove-section=.comment "${file}"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "strip failed on ${file}: ${result}")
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
