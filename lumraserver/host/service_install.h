// Installing and removing the Windows service "LumraServer".
#pragma once

namespace lumra {

// Own process, demand start, LocalSystem, the program's own path in double quotes (the
// install folder lies under a path with spaces). The outcome is logged.
void install_service();

// Deletes the service and prints the outcome on the standard output the process inherited.
void uninstall_service();

}  // namespace lumra
