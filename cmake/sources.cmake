# Driver sources. Every .cpp under driver/ is built into both the image and the host library,
# except files ending in _x64.cpp and .S, which touch the real processor and go into the image
# only (the simulator provides their host counterparts).
file(GLOB DRIVER_ALL_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/driver/*/*.cpp
  ${CMAKE_SOURCE_DIR}/driver/*/*.S)
set(DRIVER_COMMON_SOURCES)
set(DRIVER_IMAGE_ONLY_SOURCES)
foreach(src IN LISTS DRIVER_ALL_SOURCES)
  if(src MATCHES "_x64\\.cpp$" OR src MATCHES "\\.S$")
    list(APPEND DRIVER_IMAGE_ONLY_SOURCES ${src})
  else()
    list(APPEND DRIVER_COMMON_SOURCES ${src})
  endif()
endforeach()
set(DRIVER_INCLUDE_DIR ${CMAKE_SOURCE_DIR}/driver)

# Warnings shared by both builds.
set(DRIVER_WARNINGS -Wall -Wextra -Wno-unused-parameter)

# The host copy of the driver: built like the image (no exceptions, no RTTI) so that code
# which only works with them cannot slip in.
add_library(x64cpu_driver STATIC ${DRIVER_COMMON_SOURCES})
target_include_directories(x64cpu_driver PUBLIC ${DRIVER_INCLUDE_DIR})
target_compile_options(x64cpu_driver PRIVATE ${DRIVER_WARNINGS} -fno-exceptions -fno-rtti)
target_compile_definitions(x64cpu_driver PUBLIC X64CPU_HOST=1)
