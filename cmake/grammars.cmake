# The grammars of the code edit verbs: generated C that scripts/setup.sh fetches outside the
# source tree. They are compiled into one static library, always -O2, position-independent and
# without sanitizers or debug information (large tables, slow to compile and to run when
# instrumented, and not ours to check), so every build tree links the same archive. It is built
# at configure time into the grammar folder, once per key: the grammar versions, the compiler,
# and the files that say how to compile them. Defines the imported target quorvel_grammars.
set(QUORVEL_GRAMMARS "$ENV{QUORVEL_GRAMMARS}" CACHE PATH "folder of the unpacked grammar packages")
if(NOT QUORVEL_GRAMMARS)
  set(QUORVEL_GRAMMARS "$ENV{HOME}/.cache/quorvel-grammars")
endif()
# Each grammar has its own tree_sitter/parser.h, so each source names its own folder.
set(QUORVEL_GRAMMAR_SOURCES
  tree-sitter-python-0.23.6/src tree-sitter-javascript-0.23.1/src
  tree-sitter-typescript-0.23.2/typescript/src tree-sitter-typescript-0.23.2/tsx/src
  tree-sitter-java-0.23.5/src tree-sitter-kotlin-0.3.8/src tree-sitter-c-sharp-0.23.1/src
  tree-sitter-rust-0.23.3/src tree-sitter-ruby-0.23.1/src tree-sitter-php-0.23.12/php/src
  tree-sitter-swift-0.7.1/src tree-sitter-scala-0.24.0/src tree-sitter-lua-2.1.3/src)
foreach(dir IN LISTS QUORVEL_GRAMMAR_SOURCES)
  if(NOT EXISTS ${QUORVEL_GRAMMARS}/${dir}/parser.c)
    message(FATAL_ERROR "grammar ${QUORVEL_GRAMMARS}/${dir} is missing: run scripts/setup.sh")
  endif()
endforeach()

set(_grammar_project ${CMAKE_CURRENT_LIST_DIR}/grammars/CMakeLists.txt)
set(_zeroed_alloc ${CMAKE_SOURCE_DIR}/src/edit/grammar_zeroed_alloc.h)
# A change to either reconfigures, which builds the archive of the new key.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_grammar_project} ${_zeroed_alloc}
  ${CMAKE_CURRENT_LIST_FILE})
file(SHA256 ${_grammar_project} _h1)
file(SHA256 ${_zeroed_alloc} _h2)
string(SHA256 _key "${QUORVEL_GRAMMAR_SOURCES}|${CMAKE_C_COMPILER}|${CMAKE_C_COMPILER_VERSION}|${_h1}|${_h2}")
string(SUBSTRING ${_key} 0 16 _key)
set(_grammar_lib ${QUORVEL_GRAMMARS}/lib-${_key}/libquorvel_grammars.a)

if(NOT EXISTS ${_grammar_lib})
  # Two trees configured at once build it once: the second waits here, then finds it.
  file(LOCK ${QUORVEL_GRAMMARS}/lib.lock GUARD FILE TIMEOUT 1800 RESULT_VARIABLE _locked)
  if(NOT _locked STREQUAL "0")
    message(FATAL_ERROR "could not lock ${QUORVEL_GRAMMARS}/lib.lock: ${_locked}")
  endif()
  if(NOT EXISTS ${_grammar_lib})
    message(STATUS "Building the grammar library into ${QUORVEL_GRAMMARS}/lib-${_key}")
    set(_work ${QUORVEL_GRAMMARS}/lib-${_key}.build)
    file(REMOVE_RECURSE ${_work})
    cmake_host_system_information(RESULT _cores QUERY NUMBER_OF_LOGICAL_CORES)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/grammars -B ${_work} -G ${CMAKE_GENERATOR}
        -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER} -DGRAMMARS=${QUORVEL_GRAMMARS}
        "-DGRAMMAR_SOURCES=${QUORVEL_GRAMMAR_SOURCES}" -DZEROED_ALLOC=${_zeroed_alloc}
      OUTPUT_VARIABLE _out ERROR_VARIABLE _out RESULT_VARIABLE _rc)
    if(_rc EQUAL 0)
      execute_process(COMMAND ${CMAKE_COMMAND} --build ${_work} -j ${_cores}
        OUTPUT_VARIABLE _out ERROR_VARIABLE _out RESULT_VARIABLE _rc)
    endif()
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "building the grammar library failed:\n${_out}")
    endif()
    # Moved into place whole, so a folder with the archive always holds a complete one.
    file(MAKE_DIRECTORY ${_work}/lib)
    file(RENAME ${_work}/libquorvel_grammars.a ${_work}/lib/libquorvel_grammars.a)
    file(REMOVE_RECURSE ${QUORVEL_GRAMMARS}/lib-${_key})
    file(RENAME ${_work}/lib ${QUORVEL_GRAMMARS}/lib-${_key})
    file(REMOVE_RECURSE ${_work})
  endif()
  file(LOCK ${QUORVEL_GRAMMARS}/lib.lock RELEASE)
endif()
add_library(quorvel_grammars STATIC IMPORTED)
set_target_properties(quorvel_grammars PROPERTIES IMPORTED_LOCATION ${_grammar_lib})
