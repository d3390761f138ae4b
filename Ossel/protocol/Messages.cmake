# The message records, the envelope and the message catalogue of the protocol library.
target_sources(ossel_protocol PRIVATE
  AgentRun.cpp
  ChatRecords.cpp
  DesktopRecords.cpp
  DirectoryRecords.cpp
  Envelope.cpp
  FolderRecords.cpp
  GitRecords.cpp
  MediaRecords.cpp
  Message.cpp
  ProtocolError.cpp
  UnityRecords.cpp
  UploadRecords.cpp
  WorkspaceRecords.cpp
)
