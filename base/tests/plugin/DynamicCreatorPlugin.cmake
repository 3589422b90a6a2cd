# Libraries that the dynamic-creator tests load beside the test program. The
# program exports its symbols so that the libraries' objects share its
# component base and type information.
set(_kv_plugin_source ${CMAKE_CURRENT_LIST_DIR}/DynamicCreatorPlugin.cpp)
set(_kv_plugin_names KvDynTest "KvDynTestLongNameForTruncating." KvDynNoProc)
set(_kv_plugin_suffixes ".so" "" ".so")
foreach(_kv_index RANGE 2)
  list(GET _kv_plugin_names ${_kv_index} _kv_name)
  list(GET _kv_plugin_suffixes ${_kv_index} _kv_suffix)
  set(_kv_target korvel_dyn_plugin_${_kv_index})
  add_library(${_kv_target} MODULE ${_kv_plugin_source})
  target_include_directories(${_kv_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
  set_target_properties(${_kv_target} PROPERTIES
    PREFIX "" OUTPUT_NAME "${_kv_name}" SUFFIX "${_kv_suffix}"
    LIBRARY_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:base_tests>)
  if(_kv_name STREQUAL "KvDynNoProc")
    target_compile_definitions(${_kv_target} PRIVATE KV_NO_CREATORS)
  endif()
  add_dependencies(base_tests ${_kv_target})
endforeach()
set_target_properties(base_tests PROPERTIES ENABLE_EXPORTS ON)
