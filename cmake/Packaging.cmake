# What an installed Tarvelo carries beside the program, the desktop entry and the icons
# (app/CMakeLists.txt): the manual pages (English, and Spanish under "es") and the AppStream
# metadata for every install, and
# the documents of a Debian package in the component "deb", which scripts/package.sh adds
# with `cmake --install --component deb`.

if(NOT TARVELO_BUILD_APP)
  return()
endif()

set(TARVELO_DATA_DIR ${CMAKE_SOURCE_DIR}/data)
set(TARVELO_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
find_program(TARVELO_GZIP gzip REQUIRED)

# gzip -n leaves out the name and time stamp, so the same sources give the same bytes.
foreach(name tarvelo.1 tarvelo.es.1 changelog)
  add_custom_command(OUTPUT ${TARVELO_PACKAGE_DIR}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${TARVELO_DATA_DIR}/${name} ${TARVELO_PACKAGE_DIR}/${name}
    COMMAND ${TARVELO_GZIP} -9nf ${TARVELO_PACKAGE_DIR}/${name}
    DEPENDS ${TARVELO_DATA_DIR}/${name}
    VERBATIM)
  list(APPEND TARVELO_PACKED ${TARVELO_PACKAGE_DIR}/${name}.gz)
endforeach()
add_custom_target(tarvelo_packed_docs ALL DEPENDS ${TARVELO_PACKED})

install(FILES ${TARVELO_PACKAGE_DIR}/tarvelo.1.gz DESTINATION share/man/man1)
install(FILES ${TARVELO_PACKAGE_DIR}/tarvelo.es.1.gz DESTINATION share/man/es/man1 RENAME tarvelo.1.gz)
install(FILES ${TARVELO_DATA_DIR}/io.github.tarvelo.Tarvelo.metainfo.xml DESTINATION share/metainfo)

# The package is its own upstream (a native package), so its changelog is changelog.gz.
install(FILES ${TARVELO_DATA_DIR}/copyright ${TARVELO_PACKAGE_DIR}/changelog.gz
  DESTINATION share/doc/tarvelo COMPONENT deb EXCLUDE_FROM_ALL)

# The package takes its version from the project; the script reads it here.
file(WRITE ${TARVELO_PACKAGE_DIR}/version "${PROJECT_VERSION}\n")
