// Program start: options of the command line first (serving without a window, the user
// table), then a display for the window, else the application with its title, the main
// window and the event loop.
#include "AppTexts.h"
#include "CliTexts.h"
#include "CommandLine.h"
#include "Dialogs.h"
#include "LineOutput.h"
#include "SessionAutostart.h"
#include "StandardTexts.h"
#include "ThumbnailAnswer.h"
#include "ThumbnailDecoder.h"
#include "frmMainUnit.h"

#include <QApplication>

#include <algorithm>
#include <unistd.h>

int main(int argc, char* argv[]) {
  // Thumbnail workers end before main does, never among the program's last destructors.
  struct TThumbnailsForThisRun {
    TThumbnailsForThisRun() { SetThumbnailSetup(DefaultThumbnailSetup(DecodeThumbnail)); }
    ~TThumbnailsForThisRun() { SetThumbnailSetup({}); }
  } Thumbnails;
  bool Handled = false;
  int Status = RunCommandLine(argc, argv, Handled);
  if (Handled) return Status;
  // The toolkit aborts when it finds no display: say so, and how to serve without a window.
  if (!DisplayAvailable(std::vector<std::string>(argv + std::min(argc, 1), argv + argc))) {
    PrintLine(STDERR_FILENO, FormatText(SNoDisplay, ProgramCommand()));
    return ExitUsage;
  }

  QApplication App(argc, argv);
  // The application title (a display name would be appended to every caption here).
  App.setApplicationName(ProgramTitle.c_str());
  App.setDesktopFileName("tarvelo");
  App.setStyle("Fusion");
  // The window may be hidden to the notification area; the close query alone ends the program.
  App.setQuitOnLastWindowClosed(false);
  // A Spanish window has Spanish standard buttons and dialogs; without the files, English.
  LoadSpanishStandardTexts(App);

  TQtDialogs Boxes;
  TfrmMain frmMain(Boxes);
  App.setWindowIcon(frmMain.windowIcon());
  QObject::connect(&frmMain, &TfrmMain::Closed, &App, &QApplication::quit, Qt::QueuedConnection);
  if (StartsMinimized(std::vector<std::string>(argv + std::min(argc, 1), argv + argc)))
    ShowStartMinimized(frmMain);
  else
    frmMain.show();
  return App.exec();
}
