# The installed layout: the three programs in bin/, the shipped defaults and the
# window icon under share/zentrik/ (the application root of an installed
# program, see src/app/app_paths.cpp), and on Linux the desktop integration.
include(GNUInstallDirs)

set(zentrik_programs korvana auth_single)
if(TARGET zentrik)
  list(APPEND zentrik_programs zentrik)
endif()
install(TARGETS ${zentrik_programs} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(DIRECTORY "${CMAKE_SOURCE_DIR}/config/" DESTINATION "${CMAKE_INSTALL_DATADIR}/zentrik/config")
install(FILES "${CMAKE_SOURCE_DIR}/src/desktop/icons/zentrik.png" DESTINATION "${CMAKE_INSTALL_DATADIR}/zentrik/icons")

if(UNIX AND NOT APPLE)
  set(linux_pkg "${CMAKE_SOURCE_DIR}/packaging/linux")
  install(FILES "${linux_pkg}/zentrik.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
  configure_file("${linux_pkg}/io.github.zentrik.Zentrik.metainfo.xml"
    "${CMAKE_BINARY_DIR}/packaging/io.github.zentrik.Zentrik.metainfo.xml" @ONLY)
  install(FILES "${CMAKE_BINARY_DIR}/packaging/io.github.zentrik.Zentrik.metainfo.xml"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
  install(FILES "${CMAKE_SOURCE_DIR}/packaging/zentrik.svg"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")
endif()
