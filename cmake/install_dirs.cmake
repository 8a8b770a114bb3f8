# Run first at install time: notes in PORTDEX_DIRS_RECORD the directories
# that this install is about to create (each missing destination and its
# missing parents), so that an uninstall can remove exactly those. Entries
# of an earlier install that still exist are kept; the record lists the
# deepest first, the order rmdir needs.
# In: PORTDEX_DIRS_RECORD, PORTDEX_DIRS (destinations, relative to the
# prefix or absolute), CMAKE_INSTALL_PREFIX, $ENV{DESTDIR}.
set(made "")
if(EXISTS "${PORTDEX_DIRS_RECORD}")
  file(STRINGS "${PORTDEX_DIRS_RECORD}" earlier)
  foreach(dir IN LISTS earlier)
    if(IS_DIRECTORY "${dir}")
      list(APPEND made "${dir}")
    endif()
  endforeach()
endif()
foreach(dest IN LISTS PORTDEX_DIRS)
  if(NOT IS_ABSOLUTE "${dest}")
    set(dest "${CMAKE_INSTALL_PREFIX}/${dest}")
  endif()
  set(dir "$ENV{DESTDIR}${dest}")
  cmake_path(NORMAL_PATH dir)
  string(REGEX REPLACE "(.)/$" "\\1" dir "${dir}")
  while(NOT EXISTS "${dir}")
    list(APPEND made "${dir}")
    cmake_path(GET dir PARENT_PATH dir)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES made)
list(SORT made ORDER DESCENDING)
list(JOIN made "\n" text)
if(NOT text STREQUAL "")
  string(APPEND text "\n")
endif()
file(WRITE "${PORTDEX_DIRS_RECORD}" "${text}")
