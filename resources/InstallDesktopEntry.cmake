# Writes the desktop entry for the prefix the program is being installed
# under: its Exec names the installed executable by its full path, since a
# prefix's bin folder (~/.local/bin) need not be on the session's PATH.
# Run by `cmake --install` (and CPack) with VANTREL_DESKTOP_TEMPLATE set.
# The entry is made in the folder it is installed to, under a name of this
# run's own, never in the build folder: installs run side by side (into two
# prefixes, or CPack beside an install) and from build folders they may not
# write to.
set(executable "${CMAKE_INSTALL_PREFIX}/bin/vantrel")
# The desktop entry's Exec rules (as Autostart::execValue follows them): a
# path with a reserved character is quoted, with ", `, $ and \ escaped
# inside the quotes, and a % is written twice; the value itself is a
# string, in which each \ is written twice and a line break is \n.
if(executable MATCHES "[ \t\n\"'\\\\><~|&;$*?#()`]")
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" quoted "${executable}")
  set(quoted "\"${quoted}\"")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  string(REPLACE "\n" "\\n" quoted "${quoted}")
else()
  set(quoted "${executable}")
endif()
string(REPLACE "%" "%%" VANTREL_DESKTOP_EXEC "${quoted}")

set(destination "${CMAKE_INSTALL_PREFIX}/share/applications")
# file(INSTALL) puts DESTDIR (CPack's staging folder) before the
# destination itself; the entry made beside it must do the same.
if(IS_ABSOLUTE "${destination}" AND DEFINED ENV{DESTDIR})
  set(staging "$ENV{DESTDIR}${destination}")
else()
  set(staging "${destination}")
endif()
string(RANDOM LENGTH 12 unique)
string(MD5 unique "${unique}${staging}${CMAKE_CURRENT_LIST_FILE}")
set(made "${staging}/.app.qoval.vantrel.desktop.${unique}")
file(MAKE_DIRECTORY "${staging}")
configure_file("${VANTREL_DESKTOP_TEMPLATE}" "${made}" @ONLY)
file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${made}" RENAME app.qoval.vantrel.desktop)
file(REMOVE "${made}")
