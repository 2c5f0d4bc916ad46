# Run by CPack once the package's files are staged: writes the package's changelog,
# compressed as Debian's policy has it (gzip -9n: no name or time stamp), with the
# maintainer of this package (CPACK_PACKAGE_CONTACT, which `cpack -D` may still set) as
# the author of its entry.
set(QV_PACKAGE_VERSION ${CPACK_PACKAGE_VERSION})
set(QV_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(docdir ${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME})
if(NOT EXISTS ${docdir}/copyright)
    message(FATAL_ERROR "no copyright file staged in ${docdir}")
endif()
configure_file(${CPACK_QV_CHANGELOG_TEMPLATE} ${docdir}/changelog @ONLY)
execute_process(COMMAND gzip -9n ${docdir}/changelog RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of the changelog failed (${status})")
endif()
