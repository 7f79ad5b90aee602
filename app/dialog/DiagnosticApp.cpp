#include "DiagnosticApp.h"

#include "ArgumentVector.h"
#include "BrokerNaming.h"
#include "IcmpPing.h"
#include "LeftBehind.h"
#include "MainDialog.h"
#include "NamingBrowser.h"
#include "Profile.h"
#include "SecretStore.h"

#include <QFileInfo>

CDiagnosticApp::CDiagnosticApp(int& argc, char** argv) : QApplication(argc, argv) {
  setOrganizationName(QString::fromLatin1(CProfile::kOrganisation));
  // The settings are named after the executable, whatever it was renamed to.
  setApplicationName(QFileInfo(QString::fromLocal8Bit(argc > 0 ? argv[0] : "varnexdiag")).completeBaseName());
}

bool CDiagnosticApp::InitInstance() {
  {
    CProfile profile(CProfile::OpenUserSettings());
    CKeychainSecretStore secrets(CKeychainSecretStore::DefaultService());
    CMainDialog dialog({profile, secrets, std::make_shared<CIcmpPinger>(), MakeBrokerNamingBrowser(), theArguments()});
    dialog.exec();
  }
  // The window has gone; a connected server is let go by the server thread once the job it
  // stopped has returned. The process waits for that, within its bound, before it ends.
  WaitForThreadsLeftBehind();
  return false;
}
