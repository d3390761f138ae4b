# The message records, envelope and catalogue: their own test executable and fuzzer.
pellmoor_add_test(NAME ossel_messages_tests
  SOURCES
    AgentRunTests.cpp
    ChatRecordsTests.cpp
    DirectoryRecordsTests.cpp
    EnvelopeTests.cpp
    MediaRecordsTests.cpp
    UnityRecordsTests.cpp
    WorkspaceOrderTests.cpp
    WorkspaceRecordsTests.cpp
  LIBS Ossel::protocol)

pellmoor_add_fuzzer(NAME ossel_envelope_fuzzer
  SOURCES EnvelopeFuzzer.cpp
  LIBS Ossel::protocol
  CORPUS ${PROJECT_SOURCE_DIR}/tests/data/fuzz/envelope)
