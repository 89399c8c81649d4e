# The server-driven provisioning flow: connect step, one attempt per container, the job with
# its retry policy, and the reader task that runs it when the station is armed.
find_package(nlohmann_json 3 REQUIRED)

vx_library(vx_ulvo_flow
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo_flow/connect_step.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo_flow/job.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo_flow/extra_data.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo_flow/attempt_rows.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo_flow/card_steps.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo_flow/server_steps.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo_flow/attempt_record.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo_flow/delivery.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo_flow/usage_body.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo_flow/report.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo_flow/usage_resend.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo_flow/attempt.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo_flow/retry_policy.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo_flow/run_job.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo_flow/reader_task.cpp
  DEPS vx_dev_station vx_ulvo
  PRIVATE_DEPS nlohmann_json::nlohmann_json OpenSSL::Crypto)

# The key server the flow's tests and benchmark run against: the test PKI (made by
# make-pki.sh into the build tree), the in-process server and a relay to take it off the network.
if(TARGET vx_key_server)
  add_library(vx_ulvo_flow_test_support STATIC
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo_flow/support/tcp_relay.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo_flow/support/flow_server.cpp)
  target_include_directories(vx_ulvo_flow_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo_flow)
  target_link_libraries(vx_ulvo_flow_test_support PUBLIC vx_key_server fmt::fmt)
  target_compile_definitions(vx_ulvo_flow_test_support
    PRIVATE VX_MAKE_PKI_SCRIPT="${PROJECT_SOURCE_DIR}/testing/key-server/make-pki.sh"
            VX_FLOW_PKI_DIR="${CMAKE_CURRENT_BINARY_DIR}/ulvo-flow-pki")
  vx_warnings(vx_ulvo_flow_test_support)
endif()

vx_test(vx_ulvo_flow_unit_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo_flow/extra_data_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo_flow/job_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo_flow/retry_policy_test.cpp
  DEPS vx_ulvo_flow vx_key_server)

# Against the local key server over mutual TLS, with virtual fobs on the simulated service.
vx_test(vx_ulvo_flow_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo_flow/support/flow_fixture.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo_flow/connect_step_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo_flow/flow_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo_flow/faults_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo_flow/reader_task_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo_flow/journal_test.cpp
  DEPS vx_ulvo_flow vx_ulvo_flow_test_support vx_sim_pcsc vx_virtual_fob vx_fixtures nlohmann_json::nlohmann_json
       SQLiteCpp
  LABELS sim)

# The command-line station's ulvo command on the same bench (vx_station_cli_core is defined
# further on in this folder's CMakeLists.txt; the name resolves when the build is generated).
vx_test(vx_station_cli_ulvo_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/cli_ulvo_test.cpp
  DEPS vx_station_cli_core vx_ulvo_flow_test_support vx_sim_pcsc vx_virtual_fob vx_fixtures
  LABELS sim)

if(VX_BUILD_BENCHMARKS AND TARGET vx_ulvo_flow_test_support)
  add_executable(vx_ulvo_flow_bench ${CMAKE_CURRENT_SOURCE_DIR}/bench/ulvo_flow_bench.cpp)
  target_link_libraries(vx_ulvo_flow_bench PRIVATE vx_ulvo_flow vx_ulvo_flow_test_support vx_sim_pcsc vx_virtual_fob
                                                   vx_fixtures benchmark::benchmark)
  vx_warnings(vx_ulvo_flow_bench)
endif()
