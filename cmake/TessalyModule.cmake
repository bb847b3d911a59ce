# Effect modules export one symbol, `main`, and hide everything else, so that
# several modules (each with its own copy of the shared code) can live in one
# process without their symbols meeting.

# Compiles a library's code with hidden visibility.
function(tessaly_hide_symbols target)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# tessaly_add_effect_module(NAME ENTRY source LIBS libs...)
# Builds the module NAME.AEX into TESSALY_PLUGIN_DIR beside the rasteriser.
function(tessaly_add_effect_module name)
  cmake_parse_arguments(M "" "ENTRY" "LIBS" ${ARGN})
  add_library(${name} MODULE ${M_ENTRY})
  target_link_libraries(${name} PRIVATE ${M_LIBS} tessaly_warnings)
  tessaly_hide_symbols(${name})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".AEX"
    LIBRARY_OUTPUT_DIRECTORY ${TESSALY_PLUGIN_DIR}
    BUILD_RPATH "$ORIGIN"
    INSTALL_RPATH "$ORIGIN"
    LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/effect_module.map)
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/effect_module.map
    # Symbols of the static libraries linked in stay local to the module.
    -Wl,--exclude-libs,ALL)
endfunction()
