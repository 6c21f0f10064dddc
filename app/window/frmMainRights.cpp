// The window's part of each user's rights: the "Permisos" column, the "Carpetas..." dialog
// and the rules kept with the user table (a deleted user's rules go with it).
#include "frmMainUnit.h"

#include "RightsDialog.h"
#include "frmMainShared.h"

#include <QTableWidget>

#include <algorithm>

using namespace window;

// Runs again whenever the users are reloaded, so RulesWarned remembers the warnings already
// written and the history gets a given one once per window.
void TfrmMain::LoadRules() {
  std::vector<std::string> Warnings;
  Rules = Settings->LoadRules(Warnings);
  Session.State().SetRules(Rules);
  for (const std::string& W : Warnings) {
    if (std::find(RulesWarned.begin(), RulesWarned.end(), W) != RulesWarned.end()) continue;
    RulesWarned.push_back(W);
    Session.History().Append(FormatText(SRuleWarningLine, W));
  }
}

void TfrmMain::ShowRights(int Row, const std::string& User) {
  lvUsuarios->setItem(Row, 2, new QTableWidgetItem(RightsCellText(Rules.Of(User))));
}

// The change is made on a copy and saved before Rules and the session take it: if SaveRules
// throws, both keep the old rules.
void TfrmMain::ApplyRights(const std::string& User, std::vector<TFolderRule> NewRules) {
  // With no rules now and none to set, the file is not written.
  if (!Rules.Of(User) && NewRules.empty()) return;
  TAccessRules Next = Rules;
  Next.Set(User, std::move(NewRules));
  Settings->SaveRules(Next);
  Rules = std::move(Next);
  Session.State().SetRules(Rules);
  // A row may hold the name as typed, so it is brought to its stored form before comparing.
  for (int Row = 0; Row < lvUsuarios->rowCount(); ++Row)
    if (QTableWidgetItem* Name = lvUsuarios->item(Row, 0); Name && TUserTable::StoredName(S(Name->text())) == User)
      ShowRights(Row, User);
}

void TfrmMain::btnCarpetasClick() {
  const QList<QTableWidgetItem*> Chosen = lvUsuarios->selectedItems();
  if (Chosen.isEmpty()) return;
  QTableWidgetItem* First = lvUsuarios->item(Chosen.first()->row(), 0);
  // Gives a negative index when the name is not in the session's table, and the dialog does not
  // open.
  const int Index = Session.Users().IndexOfName(TUserTable::StoredName(First ? S(First->text()) : std::string()));
  if (Index < 0) return;
  const std::string User = Session.Users().UserNames()[size_t(Index)];
  TRightsDialog Form(this, Q(User), Rules.Of(User));
  if (Dlg.RunModal(Form) != QDialog::Accepted) return;
  ApplyRights(User, Form.Rules());
}
