#pragma once

#include <QString>

namespace tavrello::paths {

// Optional development profile: a separate data folder, preferences, keychain entry and
// instance guard, so that two clients can run side by side on one machine.
void setProfile(const QString& name);
QString profile();

// Per-user data folder of the application (and of the profile, when one is set).
QString dataDir();
QString preferencesFile();
// Name under which secrets are kept in the OS keychain.
QString secretServiceName();

}  // namespace tavrello::paths
