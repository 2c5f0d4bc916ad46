# Installs the build into a scratch DESTDIR with the prefix a package uses and checks what
# lands where: the two programs, the autostart entry, the user unit, the manual pages and
# the copyright file, the reservation of the ports, and that the entry and the unit start
# the program that was installed. Run by CTest:
#   cmake -DBUILD_DIR=<build folder> -DSCRATCH=<empty folder> -P check_install.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT BUILD_DIR OR NOT SCRATCH)
    message(FATAL_ERROR "BUILD_DIR and SCRATCH are needed")
endif()
file(REMOVE_RECURSE ${SCRATCH})
set(ENV{DESTDIR} ${SCRATCH})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr
    RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${status})")
endif()

file(GLOB_RECURSE installed RELATIVE ${SCRATCH} ${SCRATCH}/*)
list(SORT installed)
set(expected
    etc/xdg/autostart/quorvane-agent.desktop
    usr/bin/quorvane-agent
    usr/bin/quorvane-probe
    usr/lib/sysctl.d/60-quorvane-agent.conf
    usr/lib/systemd/user/quorvane-agent.service
    usr/share/doc/quorvane-agent/copyright
    usr/share/man/man1/quorvane-agent.1.gz
    usr/share/man/man1/quorvane-probe.1.gz)
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/../tray/icon.png)
    list(APPEND expected usr/share/icons/hicolor/32x32/apps/quorvane-agent.png)
endif()
list(SORT expected)
if(NOT installed STREQUAL expected)
    message(FATAL_ERROR "installed:\n  ${installed}\nexpected:\n  ${expected}")
endif()

function(expect_line file line)
    file(STRINGS ${SCRATCH}/${file} lines)
    if(NOT line IN_LIST lines)
        message(FATAL_ERROR "${file} lacks the line \"${line}\"")
    endif()
endfunction()
expect_line(etc/xdg/autostart/quorvane-agent.desktop "Exec=quorvane-agent")
expect_line(etc/xdg/autostart/quorvane-agent.desktop "Icon=quorvane-agent")
expect_line(usr/lib/systemd/user/quorvane-agent.service "ExecStart=quorvane-agent")
expect_line(usr/lib/systemd/user/quorvane-agent.service "Restart=on-failure")
expect_line(usr/lib/systemd/user/quorvane-agent.service "StandardError=journal")
expect_line(usr/lib/sysctl.d/60-quorvane-agent.conf
    "net.ipv4.ip_local_reserved_ports = 53841-53842")
file(REMOVE_RECURSE ${SCRATCH})
message(STATUS "install layout as expected")
