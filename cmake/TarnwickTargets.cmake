# Compiler flags and small helpers that each folder's CMakeLists.txt uses.

# Designated initialisers that leave fields at their defaults are the point of records with defaults.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(TARNWICK_WERROR)
    add_compile_options(-Werror)
endif()
if(TARNWICK_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
if(TARNWICK_TSAN)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()
if(TARNWICK_HARDEN)
    add_compile_options(-fstack-protector-strong -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
    add_link_options(-Wl,-z,relro,-z,now -pie)
endif()

# tw_library(<target> [DEPS <libs...>])
# A static library made of every .cpp in the calling folder; the project root is the include root,
# so headers are included by their path ("shared/EventLog.h").
function(tw_library target)
    cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    list(APPEND srcs ${ARG_SOURCES})
    if(srcs)
        add_library(${target} STATIC ${srcs})
        target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
        target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    else()
        add_library(${target} INTERFACE)
        target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
        target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    endif()
endfunction()

# tw_test(<name> SOURCES <files...> DEPS <libs...> [LABELS <labels...>] [ENVIRONMENT <VAR=value...>])
# One GoogleTest program; each test case becomes a CTest test.
function(tw_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    set(props TIMEOUT ${ARG_TIMEOUT})
    if(ARG_LABELS)
        list(APPEND props LABELS "${ARG_LABELS}")
    endif()
    if(ARG_ENVIRONMENT)
        list(APPEND props ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
    gtest_discover_tests(${name}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
        PROPERTIES ${props}
        DISCOVERY_TIMEOUT 60)
endfunction()

# tw_bench(<name> SOURCES <files...> DEPS <libs...>)
function(tw_bench name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# Adds every subfolder of the calling folder that has a CMakeLists.txt.
function(tw_add_subfolders)
    file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
    foreach(child ${children})
        if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()

# Fuzzing needs clang's libFuzzer. All code is built with coverage instrumentation so that the fuzzer
# sees into the libraries; only the fuzz programs link the fuzzer's own main.
if(TARNWICK_FUZZ)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        add_compile_options(-fsanitize=fuzzer-no-link)
    else()
        message(WARNING "TARNWICK_FUZZ needs clang: the fuzz targets are left out")
        set(TARNWICK_FUZZ OFF)
    endif()
endif()
set(TARNWICK_FUZZ_SECONDS 20 CACHE STRING "How long each fuzz target runs as a test")

# tw_fuzz(<name> SOURCES <files...> DEPS <libs...> [SEEDS <folders...>] [DICT <file>])
# One libFuzzer program (only when TARNWICK_FUZZ is on, with clang), part of the target tw_fuzz_targets,
# and a CTest test labelled "fuzz" that runs it for TARNWICK_FUZZ_SECONDS from the seed folders (paths
# under the project root, read recursively) and fails on any crash, leak, timeout or memory blow-up.
# New inputs it finds are kept in <build>/fuzz/<name>/corpus, crashing ones in <build>/fuzz/<name>/artifacts.
function(tw_fuzz name)
    if(NOT TARNWICK_FUZZ)
        return()
    endif()
    cmake_parse_arguments(ARG "" "DICT" "SOURCES;DEPS;SEEDS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address)
    if(NOT TARGET tw_fuzz_targets)
        add_custom_target(tw_fuzz_targets)
    endif()
    add_dependencies(tw_fuzz_targets ${name})

    set(work ${CMAKE_BINARY_DIR}/fuzz/${name})
    file(MAKE_DIRECTORY ${work}/corpus ${work}/artifacts)
    set(args -max_total_time=${TARNWICK_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix=${work}/artifacts/)
    if(ARG_DICT)
        list(APPEND args -dict=${CMAKE_SOURCE_DIR}/${ARG_DICT})
    endif()
    set(seeds "")
    foreach(seed ${ARG_SEEDS})
        list(APPEND seeds ${CMAKE_SOURCE_DIR}/${seed})
    endforeach()
    add_test(NAME ${name} COMMAND ${name} ${args} ${work}/corpus ${seeds})
    math(EXPR limit "${TARNWICK_FUZZ_SECONDS} + 120")
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${limit})
endfunction()

# tw_qt_library(<target> [DEPS <libs...>] [SOURCES <files...>])
# A static library of the desktop programs: every .cpp in the calling folder, with moc run over the headers
# beside them. Stores and control code link Qt6::Core only; screens add their Qt Quick modules.
function(tw_qt_library target)
    cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
    tw_library(${target} DEPS ${ARG_DEPS} SOURCES ${ARG_SOURCES})
    set_target_properties(${target} PROPERTIES AUTOMOC ON)
endfunction()

# tw_qt_test(<name> SOURCES <files...> DEPS <libs...> [LABELS <labels...>] [TIMEOUT <s>] [ENVIRONMENT <k=v...>])
# One Qt Test program (QTEST_MAIN or QTEST_GUILESS_MAIN) run as one CTest test from the project root.
# Qt is told to draw off screen, so a test never needs a display unless it starts one itself.
function(tw_qt_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;ENVIRONMENT" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} Qt6::Test Threads::Threads)
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${ARG_TIMEOUT}
        LABELS "app;${ARG_LABELS}"
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;${ARG_ENVIRONMENT}")
endfunction()

# tw_qml_imports(<program> <QML module targets...>)
# Links static QML modules (qt_add_qml_module on a static library) and their plugins into a program and
# imports them, so that `import Tarnwick.X` finds them in the program's resources.
function(tw_qml_imports target)
    set(lines "#include <QtQml/qqmlextensionplugin.h>\n")
    foreach(module ${ARGN})
        get_target_property(uri ${module} QT_QML_MODULE_URI)
        string(REPLACE "." "_" plugin_class ${uri})
        string(APPEND lines "Q_IMPORT_QML_PLUGIN(${plugin_class}Plugin)\n")
        target_link_libraries(${target} PRIVATE ${module} ${module}plugin)
    endforeach()
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_qml_imports.cpp)
    file(GENERATE OUTPUT ${file} CONTENT "${lines}")
    target_sources(${target} PRIVATE ${file})
endfunction()
