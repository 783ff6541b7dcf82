#include "ui/main/app_main.h"

int main(int argc, char** argv) { return tavrello::runApplication(argc, argv); }
