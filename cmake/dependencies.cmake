# The libraries from the system, each under one name whichever way it is linked: PkgConfig::OPENSSL,
# PkgConfig::SQLITE, PkgConfig::LDNS (found through pkg-config, or made of the static archives for the release
# file), Boost (header-only: Beast and Asio), nlohmann_json and Threads.
find_package(PkgConfig REQUIRED)
if(SSL_STATIC_RELEASE)
  # Each archive is a target of its own so the linker sees every archive before the ones it needs (ldns
  # before libcrypto).
  #
  # These four are C libraries, and no C++ exception passes through their code (nothing of ours is called back
  # from them while it may throw), so their unwind tables are dead weight: ~0.6 MiB of the x86_64 file. The
  # build links copies without them, made again when the system's archive changes. The C++ units, the C++
  # library and the C library (pthread_once, which std::call_once unwinds through) keep theirs.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  foreach(lib ssl crypto sqlite3 ldns)
    find_library(SSL_STATIC_${lib} NAMES ${lib} REQUIRED)
    set(stripped ${PROJECT_BINARY_DIR}/static/lib${lib}.a)
    if(NOT EXISTS ${stripped} OR ${SSL_STATIC_${lib}} IS_NEWER_THAN ${stripped})
      file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/static)
      execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.eh_frame ${SSL_STATIC_${lib}} ${stripped}
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SSL_STATIC_${lib}})
    add_library(static_${lib} STATIC IMPORTED)
    set_target_properties(static_${lib} PROPERTIES IMPORTED_LOCATION ${stripped})
  endforeach()
  target_link_libraries(static_crypto INTERFACE dl pthread)
  target_link_libraries(static_ssl INTERFACE static_crypto)
  target_link_libraries(static_ldns INTERFACE static_crypto)
  target_link_libraries(static_sqlite3 INTERFACE m dl pthread)
  set(static_OPENSSL static_ssl static_crypto)
  set(static_SQLITE static_sqlite3)
  set(static_LDNS static_ldns)
endif()
set(pkg_names OPENSSL SQLITE LDNS)
set(pkg_modules openssl sqlite3 ldns)
foreach(name module IN ZIP_LISTS pkg_names pkg_modules)
  if(SSL_STATIC_RELEASE)
    add_library(PkgConfig::${name} INTERFACE IMPORTED)
    target_link_libraries(PkgConfig::${name} INTERFACE ${static_${name}})
  else()
    pkg_check_modules(${name} REQUIRED IMPORTED_TARGET ${module})
  endif()
endforeach()
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(Threads REQUIRED)
