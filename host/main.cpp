/*
 * Linux entry point: hands argc and argv to RunLinuxHost and returns its exit code.
 */
#include "linux/linux_host.h"

int main(int argc, char** argv) { return tavrello::host::RunLinuxHost(argc, argv); }
