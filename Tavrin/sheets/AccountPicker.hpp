// AccountPicker: the account choice of the new-session sheet: "Default" and every account in
// the store's order, each followed by its login e-mail (or "(not logged in)") in the muted
// colour. The e-mails load off the main thread when it is shown and whenever the account list
// changes; the newest load wins. A long name or e-mail is cut with an ellipsis rather than
// widening the sheet.
#pragma once

#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/agent/AccountStore.hpp"
#include "Tavrin/base/Signal.hpp"
#include "Tavrin/sheets/AccountEmails.hpp"

#include <QComboBox>
#include <filesystem>
#include <functional>
#include <optional>

namespace tavrin::sheets {

class AccountPicker : public QComboBox {
public:
  // The widest row the picker grows for, in average characters; a longer one elides.
  static constexpr int widestCharacters = 32;
  // Narrower still where the screen leaves no more room: a name's first letters and the cut.
  static constexpr int leastCharacters = 12;

  AccountPicker(AccountStore& accounts, vantrel::Executor& mainThread, std::filesystem::path home,
                QWidget* parent = nullptr);
  ~AccountPicker() override;

  // None: the default account.
  std::optional<ossel::Uuid> selection() const;
  void setSelection(const std::optional<ossel::Uuid>& id);

  // The suffix after a name: two spaces and the e-mail, or "  (not logged in)".
  static QString emailSuffix(const std::optional<std::string>& email);
  // Each row's name and suffix, for tests.
  QString rowName(int row) const;
  QString rowSuffix(int row) const;
  // Loads finished since construction.
  int loadsApplied() const { return _loadsApplied; }
  // Called after the rows were rebuilt (new accounts or e-mails), so the host can lay itself out
  // for the picker's new width at once.
  Signal<> rowsChanged;

  // The chosen row as drawn at the picker's width.
  QString shownText() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

protected:
  void showEvent(QShowEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

private:
  QSize bounded(QSize hint, int characters) const;
  void rebuild();
  void loadEmails();

  AccountStore& _accounts;
  std::filesystem::path _home;
  AccountEmailLoader _loader;
  AccountEmailList _emails;
  ScopedConnection _observer;
  bool _loadedOnShow = false;
  int _loadsApplied = 0;
};

} // namespace tavrin::sheets
