# The Windows build (cmake/mingw-w64-x86_64.cmake): the portable libraries, the engine
# and src/platform/windows, without the desktop shell's window (no WebView2 here).
#
# nlohmann-json, spdlog and fmt are used header-only from the build machine's own
# Debian packages. Their folders are linked into the tree one by one, so the cross
# compiler never sees the rest of the machine's /usr/include (glibc's headers).
set(third_party ${CMAKE_BINARY_DIR}/third_party/include)
file(MAKE_DIRECTORY ${third_party})
foreach(pair IN ITEMS "nlohmann|nlohmann/json.hpp" "spdlog|spdlog/spdlog.h" "fmt|fmt/format.h")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 folder)
  list(GET pair 1 probe)
  find_path(host_${folder}_dir ${probe} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT host_${folder}_dir)
    message(FATAL_ERROR "Windows build: ${probe} not found in /usr/include (scripts/bootstrap installs it)")
  endif()
  if(NOT EXISTS ${third_party}/${folder})
    file(CREATE_LINK ${host_${folder}_dir}/${folder} ${third_party}/${folder} SYMBOLIC)
  endif()
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${third_party})
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${third_party})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
# Debian's spdlog is configured for an external fmt (tweakme.h); without
# SPDLOG_COMPILED_LIB its headers are the whole library.
add_library(spdlog::spdlog INTERFACE IMPORTED)
target_link_libraries(spdlog::spdlog INTERFACE fmt::fmt)
# Log lines end as they do on Linux (spdlog would end them in CR LF on Windows).
target_compile_definitions(spdlog::spdlog INTERFACE [[SPDLOG_EOL="\n"]])
find_package(Threads REQUIRED)

# Windows 10 APIs; gmtime_r and friends from mingw's time.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE
                        _POSIX_THREAD_SAFE_FUNCTIONS NOMINMAX WIN32_LEAN_AND_MEAN)

add_subdirectory(src)
include(${CMAKE_CURRENT_LIST_DIR}/windows_resources.cmake)
add_subdirectory(bench/windows)
if(VOXHAVEN_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
