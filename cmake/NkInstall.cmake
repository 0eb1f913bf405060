# What `cmake --install <build> [--prefix DIR]` puts under the prefix:
#   lib/        librat.so, librat.a (merged, see nk_rat), the static libraries of nk_sea and below,
#               libnk_zenoh_rs.a (the Rust binding), cmake/nerok/ (the package), pkgconfig/rat*.pc
#   include/    the public headers of those libraries, nk_rat/rat.h
#   bin/        ros1_relay, and the example coordinator as nk_coordinator
# The package: find_package(nerok CONFIG) gives nerok::nk_sea, nerok::rat and nerok::rat_static.
# Nothing under the prefix names the build or the source tree (tests/install checks it).
include_guard(GLOBAL)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(NOT NK_WITH_ZENOH)
  message(STATUS "install: nothing to install (NK_WITH_ZENOH is off)")
  return()
endif()

set(nk_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/nerok)

# nk_sea and every library of this tree in its public interface, with their headers.
set(nk_package_libraries nk_common nk_log nk_zenoh nk_async nk_archive nk_net ros2_types nk_sea_net nk_sea)
set(nk_header_dirs)
foreach(lib ${nk_package_libraries})
  get_target_property(dir ${lib} SOURCE_DIR)
  list(APPEND nk_header_dirs ${dir}/include/)
endforeach()
list(REMOVE_DUPLICATES nk_header_dirs)
install(DIRECTORY ${nk_header_dirs} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set_target_properties(rat_shared PROPERTIES EXPORT_NAME rat)
install(TARGETS ${nk_package_libraries} asio rat_shared EXPORT nerokTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/nk_rat/include/nk_rat/rat.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/nk_rat)
install(EXPORT nerokTargets NAMESPACE nerok:: DESTINATION ${nk_package_dir})

# Archives built outside CMake's own rules: nerokConfig.cmake describes them by hand.
get_target_property(nk_zenoh_rs_file nk_zenoh_rs IMPORTED_LOCATION)
install(FILES ${nk_zenoh_rs_file} ${PROJECT_BINARY_DIR}/nk_rat/lib/static/librat.a
        DESTINATION ${CMAKE_INSTALL_LIBDIR})

# What the Rust binding links against, as the build tree has it (Threads::Threads and plain names).
get_target_property(NK_ZENOH_RS_LINK nk_zenoh_rs INTERFACE_LINK_LIBRARIES)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/nerokConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/nerokConfig.cmake
                              INSTALL_DESTINATION ${nk_package_dir}
                              PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
# 0.x: a new minor version may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/nerokConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/nerokConfig.cmake ${PROJECT_BINARY_DIR}/package/nerokConfigVersion.cmake
        DESTINATION ${nk_package_dir})

# Folders as the install step sees them: `--prefix` may differ from the configured prefix.
foreach(kind BINDIR INCLUDEDIR LIBDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(nk_dest_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(nk_dest_${kind} "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()

# The pkg-config files name the prefix given at install time, so the install step writes them.
install(CODE "
  set(RAT_PC_INCLUDEDIR \"${nk_dest_INCLUDEDIR}\")
  set(RAT_PC_LIBDIR \"${nk_dest_LIBDIR}\")
  set(RAT_PC_STATIC_LIBDIR \"${nk_dest_LIBDIR}\")
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  foreach(pc rat rat-static)
    set(pc_file \"\${RAT_PC_LIBDIR}/pkgconfig/\${pc}.pc\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${pc_file}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/nk_rat/\${pc}.pc.in\" \"\$ENV{DESTDIR}\${pc_file}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pc_file}\")
  endforeach()
")

install(TARGETS ros1_relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The example coordinator, for trying a rat host or ros1_relay out; renamed so that it claims no
# generic name on the PATH.
install(PROGRAMS $<TARGET_FILE:coordinator> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME nk_coordinator)
# A copied program is not stripped by `cmake --install --strip` as a target is.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}${nk_dest_BINDIR}/nk_coordinator\")
  endif()
")
