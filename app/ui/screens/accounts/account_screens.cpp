/*
 * Builds the account-screen context the running app uses: services backed by the singletons, a
 * Qt-backed file picker and the shared clock.
 */
#include "ui/screens/accounts/account_screens.h"

#include "ui/main/qt_file_picker.h"

namespace tavrello {

AccountScreensContext AccountScreensContext::production() {
  AccountScreensContext context;
  context.services = AccountServices::fromSingletons();
  context.picker = std::make_shared<QtFilePicker>();
  context.clock = &Clock::instance();
  return context;
}

}  // namespace tavrello
