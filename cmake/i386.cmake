# The 32-bit x86 target, built on an amd64 Debian machine with the multilib
# compiler and the i386 packages that scripts/setup installs:
#   cmake -S . -B build-i386 -G Ninja --toolchain cmake/i386.cmake
#
# SSE2 arithmetic: with x87 the intermediates of float and double expressions
# stay in 80-bit registers and round differently from the 64-bit build. The
# target CPU therefore needs SSE2.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
# pkg-config answers for the i386 libraries (libmodbus, a peer of the tests).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
