# Writes the desktop entry for the prefix the program is being installed
# under: its Exec names the installed executable by its full path, since a
# prefix's bin folder (~/.local/bin) need not be on the session's PATH.
# Run by `cmake --install` (and CPack) with VANTREL_DESKTOP_TEMPLATE and
# VANTREL_DESKTOP_STAGING set.
set(executable "${CMAKE_INSTALL_PREFIX}/bin/vantrel")
# The desktop entry's Exec rules (as Autostart::execValue follows them): a
# path with a reserved character is quoted, with ", `, $ and \ escaped
# inside the quotes, and a % is written twice; the value itself is a
# string, in which each \ is written twice.
if(executable MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" quoted "${executable}")
  set(quoted "\"${quoted}\"")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
else()
  set(quoted "${executable}")
endif()
string(REPLACE "%" "%%" VANTREL_DESKTOP_EXEC "${quoted}")
configure_file("${VANTREL_DESKTOP_TEMPLATE}" "${VANTREL_DESKTOP_STAGING}/app.qoval.vantrel.desktop" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
  FILES "${VANTREL_DESKTOP_STAGING}/app.qoval.vantrel.desktop")
