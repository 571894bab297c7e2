# Installing and packaging: the CMake package of the qxem library and the Debian package.
#
# One version, the project's, runs through everything: the library's
# SONAME, the CMake package, the manual pages and the Debian package.
#
# The sanitizer and fuzz builds carry instrumentation no installed program
# may have: they install and package nothing of their own.
if(QX71_SANITIZE OR QX71_FUZZ)
  return()
endif()

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Debian's multiarch directory under any prefix: the dynamic loader looks
# there under /usr and /usr/local alike.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(QX71_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
else()
  set(QX71_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
endif()
set(QX71_CMAKE_PACKAGE_DIR ${QX71_INSTALL_LIBDIR}/cmake/qxem)
set(QX71_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/qx71)
set(QX71_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)

find_program(QX71_GZIP gzip REQUIRED)

# --- Manual pages and the package's changelog ------------------------------
#
# Installed gzip -9n compressed with the version in the .TH line; the pages
# in doc/ stay as their authors keep them.
set(compressed_files)
function(qx71_compressed input output)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "PAGE" "")
  set(page_arg)
  if(arg_PAGE)
    set(page_arg -DPAGE=${arg_PAGE})
  endif()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DVERSION=${PROJECT_VERSION}
            ${page_arg} -DGZIP=${QX71_GZIP} -P ${CMAKE_SOURCE_DIR}/cmake/compress.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/compress.cmake
    COMMENT "Compressing ${output}"
    VERBATIM)
  set(compressed_files ${compressed_files} ${output} PARENT_SCOPE)
endfunction()

set(man_dir ${CMAKE_INSTALL_MANDIR}/man1)
# Every page of doc/, a new one too.
file(GLOB man_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/doc/*.1)
set(man_pages)
foreach(source ${man_sources})
  get_filename_component(page ${source} NAME_WE)
  qx71_compressed(${source} ${CMAKE_BINARY_DIR}/man/${page}.1.gz PAGE ${page})
  list(APPEND man_pages ${page})
endforeach()
qx71_compressed(${QX71_PACKAGING_DIR}/changelog ${CMAKE_BINARY_DIR}/doc/changelog.gz)
add_custom_target(qx71_compressed_files ALL DEPENDS ${compressed_files})

foreach(page ${man_pages})
  install(FILES ${CMAKE_BINARY_DIR}/man/${page}.1.gz DESTINATION ${man_dir})
  # The directories' own rules may install the plain page as well; one page
  # under two names would confuse man, so only the compressed one stays.
  install(CODE "file(REMOVE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${man_dir}/${page}.1\")")
endforeach()
install(FILES ${QX71_PACKAGING_DIR}/copyright ${CMAKE_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${QX71_DOC_DIR})
install(FILES ${QX71_PACKAGING_DIR}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME qx71)

# --- The qxem library --------------------------------------------------------
#
# The engine and the inversion are static archives inside the build, linked
# into the command and the Python module. What is installed is one shared
# library made of the archives whole (the inversion, the survey grammar its
# options are read by, the engine), so that a program built against it
# needs its headers and libqxem.so and nothing else: the archives' own
# dependencies (TBB, Ceres) stay behind its SONAME instead of becoming
# find_dependency() calls and -dev packages the user must install.
set(qxem_archives)
foreach(archive qxem_invert qxem_survey qxem)
  if(TARGET ${archive})
    get_target_property(archive_type ${archive} TYPE)
    if(archive_type STREQUAL "STATIC_LIBRARY")
      list(APPEND qxem_archives ${archive})
    endif()
  endif()
endforeach()

if(qxem_archives)
  # The archives' objects end up in a shared object.
  set_target_properties(${qxem_archives} PROPERTIES POSITION_INDEPENDENT_CODE ON)

  # Every symbol comes from the archives; the library exports those of
  # namespace qxem only, so that nothing else becomes its ABI.
  set(anchor ${CMAKE_BINARY_DIR}/qxem_shared/qxem_shared.cpp)
  set(version_script ${CMAKE_BINARY_DIR}/qxem_shared/qxem.map)
  file(CONFIGURE OUTPUT ${anchor}
       CONTENT "// The library's code comes from the engine's archives, linked whole.\n")
  file(CONFIGURE OUTPUT ${version_script}
       CONTENT "{\n  global:\n    extern \"C++\" {\n      *qxem::*;\n    };\n  local:\n    *;\n};\n")

  add_library(qxem_shared SHARED ${anchor})
  add_library(qxem::qxem ALIAS qxem_shared)
  set_target_properties(qxem_shared PROPERTIES
    OUTPUT_NAME qxem
    EXPORT_NAME qxem
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
    LINK_DEPENDS ${version_script})
  list(JOIN qxem_archives "," archive_list)
  target_link_libraries(qxem_shared PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${archive_list}>")
  # The inversion links the engine again as its own dependency: whole there too.
  foreach(archive ${qxem_archives})
    set_property(TARGET qxem_shared PROPERTY LINK_LIBRARY_OVERRIDE_${archive} WHOLE_ARCHIVE)
  endforeach()
  target_link_options(qxem_shared PRIVATE -Wl,--no-undefined -Wl,--version-script=${version_script})
  target_include_directories(qxem_shared INTERFACE
    $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(qxem_shared INTERFACE cxx_std_20)

  install(TARGETS qxem_shared EXPORT qxemTargets
          LIBRARY DESTINATION ${QX71_INSTALL_LIBDIR})
  install(EXPORT qxemTargets NAMESPACE qxem:: FILE qxemTargets.cmake
          DESTINATION ${QX71_CMAKE_PACKAGE_DIR})
  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/qxemConfig.cmake.in
                                ${CMAKE_BINARY_DIR}/qxem_shared/qxemConfig.cmake
                                INSTALL_DESTINATION ${QX71_CMAKE_PACKAGE_DIR})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/qxem_shared/qxemConfigVersion.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/qxem_shared/qxemConfig.cmake
                ${CMAKE_BINARY_DIR}/qxem_shared/qxemConfigVersion.cmake
          DESTINATION ${QX71_CMAKE_PACKAGE_DIR})

  # The public headers: the engine's and the inversion's API. Left out are
  # what only the tests use (the independent reference evaluation of the
  # integrals, the synthetic surveys), the engine's internals (namespace
  # qxem::detail), and any header that includes Eigen: the package promises
  # headers that need the standard library only, so such a header is one of
  # the inversion's working parts.
  file(GLOB public_headers CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/qxem/*.h ${CMAKE_SOURCE_DIR}/qxem/invert/*.h)
  list(FILTER public_headers EXCLUDE REGEX "/(reference_quadrature|synthetic)\\.h$")
  # An edit that makes a header internal, or public, must reach this choice.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${public_headers})
  set(private_headers)
  foreach(header ${public_headers})
    file(STRINGS ${header} private_marks
         REGEX "^[ \t]*(#[ \t]*include[ \t]*<Eigen/|namespace qxem::detail)")
    if(private_marks)
      list(APPEND private_headers ${header})
    endif()
  endforeach()
  if(private_headers)
    list(REMOVE_ITEM public_headers ${private_headers})
  endif()
  foreach(header ${public_headers})
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${header})
    get_filename_component(relative_dir ${relative} DIRECTORY)
    install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${relative_dir})
  endforeach()
endif()

# --- The Python package --------------------------------------------------------
#
# Under the prefix /usr, Debian's interpreter finds packages only in
# lib/python3/dist-packages: whatever directory the package was configured
# for (it depends on the prefix given at configure time, while a package is
# installed under /usr), it is moved there.
if(DEFINED QXEM_PYTHON_INSTALL_DIR AND NOT QXEM_PYTHON_INSTALL_DIR STREQUAL "lib/python3/dist-packages")
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(from \"\$ENV{DESTDIR}/usr/${QXEM_PYTHON_INSTALL_DIR}\")
      set(to \"\$ENV{DESTDIR}/usr/lib/python3/dist-packages\")
      if(EXISTS \"\${from}/qxem\")
        file(REMOVE_RECURSE \"\${to}/qxem\")
        file(MAKE_DIRECTORY \"\${to}\")
        file(RENAME \"\${from}/qxem\" \"\${to}/qxem\")
        file(GLOB left \"\${from}/*\")
        if(NOT left)
          file(REMOVE_RECURSE \"\${from}\")
          get_filename_component(parent \"\${from}\" DIRECTORY)
          file(GLOB left \"\${parent}/*\")
          if(NOT left)
            file(REMOVE_RECURSE \"\${parent}\")
          endif()
        endif()
      endif()
    endif()")
endif()

include(${CMAKE_SOURCE_DIR}/cmake/debian.cmake)
