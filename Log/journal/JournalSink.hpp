// The log sink the application installs: records go to the systemd journal with SUBSYSTEM,
// CATEGORY and PRIORITY fields, private values redacted; without a journal, standard error.
#pragma once

#include "Log/Log.hpp"

#include <string>
#include <vector>

namespace pellmoor::log {

// Whether the systemd journal takes records here (its socket exists and is writable).
bool journalRuns();

// Installs the journal sink when the journal's socket exists; returns whether it did.
bool installJournalSink();

// The journal fields for a record ("MESSAGE=…", "PRIORITY=…", "SUBSYSTEM=…", "CATEGORY=…", then
// each field as upper-case name "=" value, private values as "<private>").
std::vector<std::string> journalFields(const Record& record);

} // namespace pellmoor::log
