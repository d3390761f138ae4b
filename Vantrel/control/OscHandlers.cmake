# OSC handlers (directory, document, hyperlinks, clipboard, notifications, progress, inline
# content), shell integration, program status, payload collection and link lookup: member
# operations of the terminal, so they build into its library.
target_sources(vantrel_terminal PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/CellText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Hyperlinks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LinkLookup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/OscHostRequests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Paste.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PayloadState.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProgramStatus.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProgramStatusStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SemanticPrompts.cpp
)
target_link_libraries(vantrel_terminal PUBLIC Vantrel::links)
