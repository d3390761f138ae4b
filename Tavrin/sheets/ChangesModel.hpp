// ChangesModel: the changes sheet's state without widgets: one workspace's changed files, the
// selected file and its diff, the last status failure. Status refreshes and diff loads are
// numbered; only the newest of each applies, so no older list or diff stays on screen.
#pragma once

#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/base/Signal.hpp"
#include "Tavrin/sessions/ChangedFile.hpp"
#include "Tavrin/sessions/GitSupport.hpp"
#include "Tavrin/sessions/SessionManager.hpp"
#include "Tavrin/sessions/Workspace.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::sheets {

// Where the model gets git's answers; tests hold them back to release them in any order.
struct ChangesSource {
  std::function<void(std::string folder, GitCompletion<std::vector<ChangedFile>> done)> status;
  std::function<void(std::string path, ChangedFile::Kind kind, std::string folder,
                     GitCompletion<std::string> done)>
      diff;

  static ChangesSource of(const GitSupport& git);
};

class ChangesModel {
public:
  ChangesModel(const SessionManager& manager, ossel::Uuid workspaceId, ChangesSource source);
  ~ChangesModel();
  ChangesModel(const ChangesModel&) = delete;
  ChangesModel& operator=(const ChangesModel&) = delete;

  // The workspace as it is now; none once it has gone.
  std::optional<Workspace> workspace() const;
  // "Changes — " and the workspace's title (nothing after the dash once it has gone).
  std::string title() const;

  const std::vector<ChangedFile>& files() const { return _files; }
  const std::optional<std::string>& selection() const { return _selection; }
  const std::string& diff() const { return _diff; }
  const std::optional<std::string>& error() const { return _error; }
  bool isLoading() const { return _isLoading; }

  enum class Panel { list, clean, error };
  // What the file list pane shows.
  Panel panel() const;

  // Queries the status again; the selection is kept while its path is listed, else the first
  // file is selected, and its diff is loaded.
  void refresh();
  // A new selection (from the list): its diff is loaded.
  void select(std::optional<std::string> path);

  // Told after any state change.
  Signal<> changed;

private:
  void loadDiff();
  void notify();

  const SessionManager& _manager;
  ossel::Uuid _workspaceId;
  ChangesSource _source;
  std::vector<ChangedFile> _files;
  std::optional<std::string> _selection;
  std::string _diff;
  std::optional<std::string> _error;
  bool _isLoading = true;
  std::uint64_t _statusNumber = 0;
  std::uint64_t _diffNumber = 0;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

} // namespace tavrin::sheets
