# Run by `cmake --install` (and so by cpack): writes the desktop entry, the
# compressed manual pages and lintian's overrides for the directory the programs are installed into.

set(client_dir "${KORVU_CLIENT_DIR}")
if(NOT IS_ABSOLUTE "${client_dir}")
  set(client_dir "${CMAKE_INSTALL_PREFIX}/${client_dir}")
endif()
set(doc_dir "${KORVU_DOC_DIR}")
if(NOT IS_ABSOLUTE "${doc_dir}")
  set(doc_dir "${CMAKE_INSTALL_PREFIX}/${doc_dir}")
endif()

# Exec takes its program as a quoted argument when the path holds a character
# that desktop entries reserve; inside the quotes ", `, $ and \ are escaped.
# Then the whole value is escaped as a desktop entry string, and % doubled.
set(launcher "${client_dir}/KorvuLauncher")
set(exec_program "${launcher}")
if(exec_program MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec_program "${exec_program}")
  set(exec_program "\"${exec_program}\"")
endif()
string(REPLACE "\\" "\\\\" exec_program "${exec_program}")
string(REPLACE "%" "%%" exec_program "${exec_program}")
# TryExec names the client, which its vendor installs beside the launcher:
# without it the entry is not shown, since the launcher has nothing to start.
string(REPLACE "\\" "\\\\" try_exec "${client_dir}/korvu")

configure_file("${KORVU_SOURCE_DIR}/korvu-launcher.desktop.in"
               "${KORVU_OUTPUT_DIR}/korvu-launcher.desktop" @ONLY)

# lintian names files without the leading '/'. Its overrides say why each
# static program is static, and are there only for a launcher that is.
string(REGEX REPLACE "^/+" "" override_dir "${client_dir}")
set(static_launcher_override "")
if(KORVU_STATIC_LAUNCHER)
  string(JOIN "\n" static_launcher_override
    "# KorvuLauncher is linked as a static PIE too, so that it starts almost as"
    "# fast as the bare spawn of the client."
    "korvu-launch-tools: shared-library-lacks-prerequisites [${override_dir}/KorvuLauncher]"
    "")
endif()
configure_file("${KORVU_SOURCE_DIR}/lintian-overrides.in"
               "${KORVU_OUTPUT_DIR}/lintian-overrides" @ONLY)

# In roff a backslash starts an escape.
string(REPLACE "\\" "\\e" man_client_dir "${client_dir}")
string(REPLACE "\\" "\\e" man_doc_dir "${doc_dir}")
foreach(page KorvuLauncher.1 vopen.1)
  configure_file("${KORVU_SOURCE_DIR}/${page}.in" "${KORVU_OUTPUT_DIR}/${page}" @ONLY)
  execute_process(COMMAND gzip -9nc "${KORVU_OUTPUT_DIR}/${page}"
                  OUTPUT_FILE "${KORVU_OUTPUT_DIR}/${page}.gz"
                  RESULT_VARIABLE gzip_result)
  if(NOT gzip_result EQUAL 0)
    message(FATAL_ERROR "gzip failed for ${page}: ${gzip_result}")
  endif()
endforeach()
