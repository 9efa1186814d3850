# wolfSSL as the imported target tarvend::wolfssl (WOLFSSL_LIB names it).
#
# The i386 development package cannot be installed beside the amd64 one, and
# their options.h differ, so the 32-bit build takes the headers from a private
# prefix that scripts/setup unpacks, and the library from libwolfssl35:i386.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(TARVEND_WOLFSSL_PREFIX "${PROJECT_BINARY_DIR}/i386-prefix" CACHE PATH
      "Where the i386 wolfSSL development package is unpacked")
  find_path(WOLFSSL_INCLUDE_DIR wolfssl/options.h
            PATHS "${TARVEND_WOLFSSL_PREFIX}/usr/include" NO_DEFAULT_PATH)
  find_library(WOLFSSL_LIBRARY NAMES libwolfssl.so.35 wolfssl
               PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH)
else()
  find_path(WOLFSSL_INCLUDE_DIR wolfssl/options.h)
  find_library(WOLFSSL_LIBRARY wolfssl)
endif()
if(NOT WOLFSSL_INCLUDE_DIR OR NOT WOLFSSL_LIBRARY)
  message(FATAL_ERROR "wolfSSL not found (headers: ${WOLFSSL_INCLUDE_DIR}, "
                      "library: ${WOLFSSL_LIBRARY}); scripts/setup installs it")
endif()
add_library(tarvend::wolfssl UNKNOWN IMPORTED)
set_target_properties(tarvend::wolfssl PROPERTIES
                      IMPORTED_LOCATION "${WOLFSSL_LIBRARY}"
                      INTERFACE_INCLUDE_DIRECTORIES "${WOLFSSL_INCLUDE_DIR}")
set(WOLFSSL_LIB tarvend::wolfssl)
