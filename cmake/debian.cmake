# The Debian package, made by CPack's Debian generator: `make deb`, or
# cpack --config <build>/CPackConfig.cmake -B <folder>.
find_program(QX71_DPKG dpkg)
if(QX71_DPKG)
  execute_process(COMMAND ${QX71_DPKG} --print-architecture
                  OUTPUT_VARIABLE QX71_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
else()
  set(QX71_DEB_ARCH amd64)
endif()

# The extension module is built for one minor version of the interpreter.
if(DEFINED QXEM_PYTHON)
  set(deb_python ${QXEM_PYTHON})
else()
  set(deb_python /usr/bin/python3)
endif()
set(deb_python_depends python3)
if(EXISTS ${deb_python})
  execute_process(COMMAND ${deb_python} -c
                    "import sys; print(f'{sys.version_info[0]}.{sys.version_info[1]}')"
                  OUTPUT_VARIABLE deb_python_version OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(deb_python_version MATCHES "^([0-9]+)\\.([0-9]+)$")
    math(EXPR deb_python_next "${CMAKE_MATCH_2} + 1")
    set(deb_python_depends
        "python3 (>= ${deb_python_version}~), python3 (<< ${CMAKE_MATCH_1}.${deb_python_next})")
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qx71)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "QX71 developers <qx71@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "apparent conductivity of layered earths for two-coil EM meters")
file(READ ${QX71_PACKAGING_DIR}/description CPACK_PACKAGE_DESCRIPTION)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QX71_PACKAGING_DIR}/description)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install rules see the prefix /usr itself (and DESTDIR the staging
# folder), as they would on the machine the package is installed on.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QX71_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${deb_python_depends}, python3-numpy, python3-pandas")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-matplotlib, python3-dask, cups-client")
# A shlibs file names this package as the provider of libqxem.so.1.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The loader's cache is refreshed by the ldconfig trigger; the scripts
# byte-compile the Python package and take the byte-code away again.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${QX71_PACKAGING_DIR}/postinst ${QX71_PACKAGING_DIR}/prerm
    ${QX71_PACKAGING_DIR}/postrm ${QX71_PACKAGING_DIR}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

set(QX71_DEB_FILE ${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}_${QX71_DEB_ARCH}.deb)

# The package test runs cpack on this build's files, so it needs the whole
# build, as `make test` makes it; it is there once every part of the
# package is (the command, the Python module, the qxem manual page).
if(TARGET qxem_shared AND TARGET qxem_cli AND TARGET _qxem AND EXISTS ${CMAKE_SOURCE_DIR}/doc/qxem.1)
  add_test(NAME package
           COMMAND ${CMAKE_SOURCE_DIR}/tests/package/package_test.sh
                   --source ${CMAKE_SOURCE_DIR}
                   --build ${CMAKE_BINARY_DIR}
                   --cpack ${CMAKE_CPACK_COMMAND}
                   --cmake ${CMAKE_COMMAND}
                   --cxx ${CMAKE_CXX_COMPILER}
                   --version ${PROJECT_VERSION}
                   --deb ${QX71_DEB_FILE}
                   --libdir ${QX71_INSTALL_LIBDIR}
                   --python ${deb_python}
                   --qxem-build $<TARGET_FILE:qxem_cli>)
  # Run alone: it packs the build's own files, and beside the other tests
  # on a loaded machine it has failed now and then.
  set_tests_properties(package PROPERTIES TIMEOUT 900 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
endif()
