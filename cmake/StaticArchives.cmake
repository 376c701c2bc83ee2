# static_pkg_target(PREFIX TARGET) makes the imported target TARGET from what pkg_check_modules
# found for PREFIX with `pkg-config --static`: the library and every library it needs (RE2 built
# on Abseil needs some fifty) are taken from their archives, lib<name>.a, from pkg-config's folders
# or the compiler's own (libatomic). The C library's parts stay shared: a program links one C
# library, the system's.
function(static_pkg_target prefix target)
  set(names ${${prefix}_STATIC_LIBRARIES})
  list(REMOVE_DUPLICATES names)
  set(libraries)
  foreach(name IN LISTS names)
    if(name MATCHES "^(c|m|dl|rt|pthread)$")
      list(APPEND libraries ${name})
      continue()
    endif()
    find_library(archive NAMES lib${name}.a HINTS ${${prefix}_STATIC_LIBRARY_DIRS} NO_CACHE)
    if(NOT archive)
      execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=lib${name}.a
                      OUTPUT_VARIABLE archive OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT IS_ABSOLUTE "${archive}")
        message(FATAL_ERROR "${prefix}: no archive lib${name}.a, which pkg-config --static lists")
      endif()
    endif()
    list(APPEND libraries ${archive})
    unset(archive)
  endforeach()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  # pkg-config repeats an archive wherever a later one needs it again, so that one pass of the
  # linker resolves all; listed once each, the group is gone over until nothing new resolves.
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${prefix}_STATIC_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${${prefix}_STATIC_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "$<LINK_GROUP:RESCAN,${libraries}>"
    INTERFACE_LINK_OPTIONS "${${prefix}_STATIC_LDFLAGS_OTHER}")
endfunction()
