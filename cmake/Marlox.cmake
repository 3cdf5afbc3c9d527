# Compiler settings shared by every target of the project.
add_library(marlox_options INTERFACE)
target_compile_options(marlox_options INTERFACE -Wall -Wextra -Wshadow)
if(MARLOX_WERROR)
  target_compile_options(marlox_options INTERFACE -Werror)
  # At -O3, GCC 12 reports -Wrestrict on std::string's own inlined memcpy (a known
  # false positive inside libstdc++): keep it a warning so a Release build still builds.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(marlox_options INTERFACE -Wno-error=restrict)
  endif()
endif()
target_include_directories(marlox_options INTERFACE ${PROJECT_SOURCE_DIR})

if(MARLOX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(MARLOX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT MARLOX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "MARLOX_SANITIZE must be empty, 'address' or 'thread'")
endif()

# marlox_library(name SOURCES ... DEPS ...): one static library per subsystem folder.
function(marlox_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC marlox_options ${ARG_DEPS})
endfunction()

# marlox_test(name SOURCES ... DEPS ... [TIMEOUT s] [LABELS ...]): one GoogleTest executable
# registered with CTest, each test case with its own timeout.
function(marlox_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE marlox_options ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
