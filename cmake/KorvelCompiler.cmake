# Compiler settings shared by every target: warnings on, sanitizers on request,
# ccache when the machine has it.

find_program(KORVEL_CCACHE ccache)
if(KORVEL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${KORVEL_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KORVEL_CCACHE})
endif()

add_library(korvel_warnings INTERFACE)
target_compile_options(korvel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wformat=2 -Wno-format-nonliteral)

if(KORVEL_SANITIZE)
  string(REPLACE "," ";" _korvel_san_list "${KORVEL_SANITIZE}")
  foreach(_san IN LISTS _korvel_san_list)
    add_compile_options(-fsanitize=${_san})
    add_link_options(-fsanitize=${_san})
  endforeach()
  add_compile_options(-fno-omit-frame-pointer -fno-sanitize-recover=undefined)
endif()

# Applies the project's warnings to a target of our own.
function(korvel_target_warnings target)
  target_link_libraries(${target} PRIVATE korvel_warnings)
endfunction()
