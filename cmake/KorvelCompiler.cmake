# Compiler settings shared by every target: warnings on, sanitizers on request,
# the hardening of a Debian package in optimised builds, ccache when the
# machine has it.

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

# The program and the tunnel parse what arrives from the network, so the
# optimised builds (the default, the run command's and the package) get the
# hardening Debian's build flags give every package: a stack protector,
# fortified string and memory functions, format strings checked, relocations
# read-only from the start and programs position independent. Fortification
# needs optimisation, and the sanitizers check the same faults more closely,
# so Debug and sanitizer builds stay as they are. The build types set the
# optimisation level.
option(KORVEL_HARDEN "Harden the optimised builds as Debian's build flags do" ON)
if(KORVEL_HARDEN AND NOT KORVEL_SANITIZE)
  set(_korvel_optimised $<CONFIG:RelWithDebInfo,Release,MinSizeRel>)
  add_compile_options($<${_korvel_optimised}:-fstack-protector-strong>
                      $<${_korvel_optimised}:-Wformat> $<${_korvel_optimised}:-Werror=format-security>
                      $<${_korvel_optimised}:-Wdate-time>)
  add_compile_definitions($<${_korvel_optimised}:_FORTIFY_SOURCE=2>)
  add_link_options($<${_korvel_optimised}:LINKER:-z,relro> $<${_korvel_optimised}:LINKER:-z,now>)
  # Programs are linked with -pie (POSITION_INDEPENDENT_CODE is on) by the
  # build's own word, not only where the compiler makes PIE by default.
  include(CheckPIESupported)
  check_pie_supported()
endif()

# Applies the project's warnings to a target of our own.
function(korvel_target_warnings target)
  target_link_libraries(${target} PRIVATE korvel_warnings)
endfunction()
