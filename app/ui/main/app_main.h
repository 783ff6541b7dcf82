#pragma once

namespace tavrello {

// The application's entry: brings the services up in order, shows the window and runs the UI
// loop until the window closes. Returns the process exit code.
int runApplication(int argc, char** argv);

}  // namespace tavrello
