# The key server client: configuration, mutual TLS, IAM tokens, the seed/container/usage
# calls, the container format and its key unwrapping.
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

vx_library(vx_ulvo
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo/config.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo/openssl_error.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo/http.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo/pem.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo/client_key.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo/curl_client.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo/token_response.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo/client.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo/api.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo/container.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo/payload.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo/spki.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo/signature.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo/aes_cbc.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo/container_key.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo/session_keys.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo/ulvo_input.cpp
  DEPS vx_source vx_scp03 vx_base
  PRIVATE_DEPS CURL::libcurl PkgConfig::TOMLPLUSPLUS nlohmann_json::nlohmann_json OpenSSL::Crypto)

# Their containers are encoded by the local key server's library (tests only: the client itself
# links none of the key server).
vx_test(vx_ulvo_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo/test_support.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo/server_container.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo/scripted_http.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo/config_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo/http_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo/tls_identity_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo/client_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo/api_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo/container_format_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo/signature_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo/container_key_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo/ulvo_input_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo/container_pipeline_test.cpp
  DEPS vx_ulvo vx_key_server vx_test_certs vx_fixtures OpenSSL::Crypto fmt::fmt)

# The client against the local key server over real mutual TLS, on the PKI make-pki.sh makes
# at test time (shared with the key server's own tests, made once under a lock).
vx_test(vx_ulvo_live_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo/test_support.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo/live_support_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo/live_connect_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo/live_tokens_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo/live_api_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo/live_container_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo/live_canary_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo/live_system_roots_test.cpp
  DEPS vx_ulvo vx_key_server vx_key_server_test_support vx_test_certs vx_fixtures OpenSSL::Crypto nlohmann_json::nlohmann_json
       fmt::fmt CURL::libcurl
  LABELS integration)
if(TARGET vx_ulvo_live_tests)
  # The sample configuration in data/ is checked against what the PKI script writes.
  target_compile_definitions(vx_ulvo_live_tests PRIVATE VX_WORKSPACE_DATA_DIR="${PROJECT_SOURCE_DIR}/data")
endif()

# Readers of what the key server and the configuration hand in.
vx_fuzzer(vx_fuzz_ulvo_container SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ulvo_container_fuzz.cpp DEPS vx_ulvo)
vx_fuzzer(vx_fuzz_ulvo_payload SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ulvo_payload_fuzz.cpp DEPS vx_ulvo)
vx_fuzzer(vx_fuzz_ulvo_spki SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ulvo_spki_fuzz.cpp DEPS vx_ulvo)
vx_fuzzer(vx_fuzz_ulvo_seed SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ulvo_seed_fuzz.cpp DEPS vx_ulvo)
vx_fuzzer(vx_fuzz_ulvo_token_answer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ulvo_token_fuzz.cpp DEPS vx_ulvo)
vx_fuzzer(vx_fuzz_ulvo_seed_answer SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ulvo_seed_answer_fuzz.cpp DEPS vx_ulvo)
# config.cpp is compiled into the target so that its coverage guides the fuzzer.
vx_fuzzer(vx_fuzz_ulvo_config
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ulvo_config_fuzz.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/ulvo/config.cpp
  DEPS vx_ulvo PkgConfig::TOMLPLUSPLUS OpenSSL::Crypto)

if(VX_BUILD_BENCHMARKS)
  add_executable(vx_ulvo_bench ${CMAKE_CURRENT_SOURCE_DIR}/bench/ulvo_bench.cpp
                               ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo/test_support.cpp
                               ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo/server_container.cpp)
  target_link_libraries(vx_ulvo_bench PRIVATE vx_ulvo vx_key_server vx_test_certs vx_fixtures OpenSSL::Crypto
                                      benchmark::benchmark)
  vx_warnings(vx_ulvo_bench)

  # Request round trip to the local key server over mutual TLS, with and without reuse of
  # the connection. Its PKI comes from the key server's test support.
  if(TARGET vx_key_server_test_support)
    add_executable(vx_ulvo_roundtrip_bench ${CMAKE_CURRENT_SOURCE_DIR}/bench/ulvo_roundtrip_bench.cpp
                                           ${CMAKE_CURRENT_SOURCE_DIR}/tests/ulvo/test_support.cpp)
    target_link_libraries(vx_ulvo_roundtrip_bench
      PRIVATE vx_ulvo vx_key_server vx_key_server_test_support vx_test_certs vx_fixtures OpenSSL::Crypto
              benchmark::benchmark)
    vx_warnings(vx_ulvo_roundtrip_bench)
  endif()
endif()
