// ChangesModel: refreshing the status and loading diffs.
#include "Tavrin/sheets/ChangesModel.hpp"

#include <algorithm>

namespace tavrin::sheets {

// Keeps one workspace's changed files, the selected path and its diff, fetched through callbacks
// that may finish late. refresh() asks for the status, settles the selection and goes on to
// loadDiff(); select() enters at loadDiff(). Status and diff requests are numbered separately, and
// an answer counts only while its number is the newest, so an overtaken one cannot overwrite a
// later one. A source made from a GitSupport refers to it, so that object must outlive the source.
ChangesSource ChangesSource::of(const GitSupport& git) {
  ChangesSource source;
  source.status = [&git](std::string folder, GitCompletion<std::vector<ChangedFile>> done) {
    git.gitStatus(std::move(folder), std::move(done));
  };
  source.diff = [&git](std::string path, ChangedFile::Kind kind, std::string folder,
                       GitCompletion<std::string> done) {
    git.gitDiff(std::move(path), kind, std::move(folder), std::move(done));
  };
  return source;
}

ChangesModel::ChangesModel(const SessionManager& manager, ossel::Uuid workspaceId,
                           ChangesSource source)
    : _manager(manager), _workspaceId(workspaceId), _source(std::move(source)) {}

ChangesModel::~ChangesModel() {
  // Expires the weak pointers in pending callbacks, which test them before touching `this`.
  _alive.reset();
}

std::optional<Workspace> ChangesModel::workspace() const {
  for (const auto& workspace : _manager.workspaces())
    if (workspace.id == _workspaceId) return workspace;
  return std::nullopt;
}

std::string ChangesModel::title() const {
  const auto shown = workspace();
  return "Changes \u2014 " + (shown ? shown->title : std::string());
}

ChangesModel::Panel ChangesModel::panel() const {
  if (_error) return Panel::error;
  // An empty list that is still loading shows as the list, not as clean.
  if (_files.empty() && !_isLoading) return Panel::clean;
  return Panel::list;
}

void ChangesModel::notify() {
  changed.notify();
}

void ChangesModel::refresh() {
  const auto shown = workspace();
  if (!shown) return;
  const std::uint64_t number = ++_statusNumber;
  _isLoading = true;
  notify();
  _source.status(shown->cwd, [this, number, alive = std::weak_ptr<int>(_alive)](
                                 GitResult<std::vector<ChangedFile>> result) {
    // A newer refresh owns the list and the loading flag.
    if (alive.expired() || number != _statusNumber) return;
    if (!result.ok()) {
      _files.clear();
      _error = result.error().description();
      _isLoading = false;
      notify();
      return;
    }
    _files = std::move(result.value());
    _error.reset();
    const bool listed =
        _selection && std::any_of(_files.begin(), _files.end(), [&](const ChangedFile& file) {
          return file.path == *_selection;
        });
    // A selection that is no longer listed moves to the first file, or to none if the list is
    // empty.
    if (!listed) {
      if (_files.empty())
        _selection.reset();
      else
        _selection = _files.front().path;
    }
    _isLoading = false;
    // Runs even for an unchanged selection, since the file's contents may differ.
    loadDiff();
    notify();
  });
}

void ChangesModel::select(std::optional<std::string> path) {
  if (path == _selection) return;
  _selection = std::move(path);
  loadDiff();
  notify();
}

void ChangesModel::loadDiff() {
  // Counted up even when there is nothing to load, so a pending answer cannot refill the diff
  // cleared below.
  const std::uint64_t number = ++_diffNumber;
  const auto shown = workspace();
  const auto file = _selection
                        ? std::find_if(_files.begin(), _files.end(),
                                       [&](const ChangedFile& f) { return f.path == *_selection; })
                        : _files.end();
  if (!shown || file == _files.end()) {
    _diff.clear();
    return;
  }
  _source.diff(file->path, file->kind, shown->cwd,
               [this, number, alive = std::weak_ptr<int>(_alive)](GitResult<std::string> result) {
                 // Only the newest load's text may stand.
                 if (alive.expired() || number != _diffNumber) return;
                 // A failure's description takes the place of the diff text.
                 _diff = result.ok() ? std::move(result.value()) : result.error().description();
                 notify();
               });
}

} // namespace tavrin::sheets
