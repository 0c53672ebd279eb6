// KorvuLauncher: starts the conferencing client `korvu` that lies beside it,
// with an environment composed from the user's launch settings, waits for it
// and reports how it ended (launch.h tells the steps).

#include "launcher/launch.h"

int main(int argc, char** argv) { return launcher::runLauncher(argc, argv); }
