# How the program's executable is linked so that it starts as quickly as a C program: at start the
# dynamic loader maps each shared library named as needed, applies its relocations (a lookup by
# name for each symbol) and runs its static set-up, whatever the command then does.
include(CheckLinkerFlag)

# The relative relocations (pointers inside the program itself: vtables, tables of strings) packed
# as DT_RELR, a bitmap the loader applies in a few instructions per pointer instead of one 24-byte
# entry each. Only GNU ld 2.38 and later emits it among the set-up packages (lld from version 15),
# and only against a C library that reads it (glibc 2.36 and later); it links the one executable.
set(CMAKE_REQUIRED_LINK_OPTIONS "-fuse-ld=bfd")
check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" CV_HAVE_PACKED_RELOCS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)

# cv_quick_start(TARGET)
# - links the C++ runtime (libstdc++, libgcc's unwinder) into the executable TARGET from its
#   archives: the shared libstdc++ costs every start some 4,300 symbol lookups and its static set-up.
#   The runtime's own symbols that the executable contains are exported (a dynamic list made from
#   the archives), so the modules and libraries it loads later with dlopen bind to this copy rather
#   than to one of their own: objects, exceptions and the count of uncaught exceptions cross between
#   them as within one program. Not under the sanitizers, whose runtime expects the shared libstdc++.
#   Sets CV_STATIC_CXX_RUNTIME to 1 or 0 in the caller.
# - packs its relative relocations (above).
function(cv_quick_start target)
  set(CV_STATIC_CXX_RUNTIME 0 PARENT_SCOPE)
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=" OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  if(CV_HAVE_PACKED_RELOCS)
    # The last -fuse-ld given wins over the project's lld.
    target_link_options(${target} PRIVATE -fuse-ld=bfd LINKER:-z,pack-relative-relocs)
  endif()
  set(_archives "")
  foreach(_name libstdc++.a libgcc_eh.a)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_name}
                    OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${_path}" OR NOT EXISTS "${_path}")
      return()
    endif()
    list(APPEND _archives "${_path}")
  endforeach()
  set(_list "${CMAKE_BINARY_DIR}/cxx_runtime_exports.list")
  if(NOT EXISTS "${_list}")
    execute_process(COMMAND ${CMAKE_NM} -g --defined-only ${_archives}
                    OUTPUT_VARIABLE _symbols ERROR_QUIET RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      return()
    endif()
    # Lines "ADDRESS TYPE NAME": keep the names.
    string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" _lines "${_symbols}")
    list(TRANSFORM _lines REPLACE "^[0-9a-f]+ [A-Za-z] " "")
    list(REMOVE_DUPLICATES _lines)
    list(JOIN _lines ";\n  " _body)
    file(WRITE "${_list}" "{\n  ${_body};\n};\n")
  endif()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc LINKER:--dynamic-list=${_list})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${_list}")
  set(CV_STATIC_CXX_RUNTIME 1 PARENT_SCOPE)
endfunction()
