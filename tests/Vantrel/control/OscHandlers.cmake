# Tests of the OSC handlers, shell integration, program status, payload collection and links.
pellmoor_add_test(NAME vantrel_osc_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/OscHandlersHostRequestTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OscHandlersHyperlinkTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OscHandlersLinkTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OscHandlersProgramStatusTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/OscHandlersSemanticPromptTests.cpp
  LIBS Vantrel::terminal)
