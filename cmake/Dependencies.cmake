find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(Protobuf REQUIRED)

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
find_path(KISSFFT_INCLUDE_DIR kissfft/kiss_fft.h)
find_library(KISSFFT_LIBRARY NAMES kissfft-double kissfft-float kissfft)

find_package(PkgConfig)
if(PkgConfig_FOUND)
  pkg_check_modules(SDBUSCPP IMPORTED_TARGET sdbus-c++)
endif()

add_library(rdz_deps INTERFACE)
target_include_directories(rdz_deps SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Asio picks how it allocates its frames and handlers by what the unit included
# before it (aligned_alloc once a standard header is in, operator new otherwise); its
# inline functions would then differ between units, and a frame could be freed
# by the other allocator. The choice is made here, once, for every unit.
target_compile_definitions(rdz_deps INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_NO_TS_EXECUTORS
                                              ASIO_HAS_STD_ALIGNED_ALLOC=1)
target_link_libraries(rdz_deps INTERFACE fmt::fmt Threads::Threads protobuf::libprotobuf)
if(KISSFFT_INCLUDE_DIR AND KISSFFT_LIBRARY)
  target_include_directories(rdz_deps SYSTEM INTERFACE ${KISSFFT_INCLUDE_DIR})
  target_link_libraries(rdz_deps INTERFACE ${KISSFFT_LIBRARY})
endif()
if(SDBUSCPP_FOUND)
  target_link_libraries(rdz_deps INTERFACE PkgConfig::SDBUSCPP)
endif()
