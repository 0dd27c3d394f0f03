# Cross-compiling for 64-bit Arm Linux with Debian's cross toolchain (g++-aarch64-linux-gnu).
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Programs built for the target run on this machine through qemu-aarch64 (Debian's qemu-user),
# which finds the target's dynamic loader and libraries under MBX_TARGET_SYSROOT: gtest test
# discovery at build time and ctest both use CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(MBX_CROSS_TRIPLE aarch64-linux-gnu CACHE STRING "GNU triple of the cross toolchain")
set(MBX_TARGET_SYSROOT /usr/${MBX_CROSS_TRIPLE} CACHE PATH "Target's libraries and headers")

# Compiler names may be overridden on the command line (-DCMAKE_CXX_COMPILER=...).
if(NOT CMAKE_C_COMPILER)
    set(CMAKE_C_COMPILER ${MBX_CROSS_TRIPLE}-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
    set(CMAKE_CXX_COMPILER ${MBX_CROSS_TRIPLE}-g++)
endif()

# Look for target libraries, headers and CMake packages only in the target's tree; programs
# (the emulator, dpkg tools) come from this machine.
set(CMAKE_FIND_ROOT_PATH ${MBX_TARGET_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(MBX_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
    if(MBX_QEMU_AARCH64)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${MBX_QEMU_AARCH64};-L;${MBX_TARGET_SYSROOT})
    endif()
endif()
