# The production journal: every fob operation recorded in an SQLite file (WAL) that the
# window and the command line share. The card flows call it; it knows nothing of them.
find_package(SQLiteCpp REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

vx_library(vx_journal
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/names.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/time_text.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/utf8.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/keys.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/schema.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/reader.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/owner_lock.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/rows.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/journal_open.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/journal_write.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/journal_read.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/journal_claims.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/journal_usage.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/journal_spool.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/default_path.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/record_json.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/format.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/format_detail.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/text_table.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/period.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/stats.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/stats_read.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/read_only.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/stats_format.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/journal/journal_verify.cpp
  DEPS vx_base
  PRIVATE_DEPS vx_source SQLiteCpp nlohmann_json::nlohmann_json)

# File faults, crashes and writers in other processes are real: the tests fork stations,
# kill them, and run one as an ordinary user when they run as root.
vx_test(vx_journal_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/journal/support/journal_fixture.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/journal/time_text_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/journal/journal_record_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/journal/journal_recovery_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/journal/journal_schema_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/journal/journal_faults_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/journal/journal_concurrency_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/journal/journal_format_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/journal/journal_stats_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/journal/journal_stats_format_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/journal/journal_read_only_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/journal/journal_claims_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/journal/journal_verify_test.cpp
  DEPS vx_journal vx_fixtures SQLiteCpp nlohmann_json::nlohmann_json fmt::fmt)
if(TARGET vx_journal_tests)
  target_include_directories(vx_journal_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests/journal)
endif()

if(VX_BUILD_BENCHMARKS AND TARGET vx_fixtures)
  add_executable(vx_journal_bench ${CMAKE_CURRENT_SOURCE_DIR}/bench/journal_bench.cpp)
  # vx_dev_station for the claim files beside the containers, which `journal verify` checks too.
  target_link_libraries(vx_journal_bench PRIVATE vx_journal vx_dev_station vx_fixtures SQLiteCpp fmt::fmt
                                                 benchmark::benchmark)
  vx_warnings(vx_journal_bench)
endif()
