// Pseudo modules for LoadLibraryExW/GetProcAddress: a DLL of the simulated host is a table of
// exports that the stand-in's components register.
#pragma once

#include <string>

#include <minwindef.h>

namespace lumra::sim {

// Registers (or replaces) an export; module and export names match without regard to case
// for modules, exactly for exports, as Windows does.
void register_module_export(const std::string& module, const std::string& name, FARPROC proc);
void unregister_module(const std::string& module);

}  // namespace lumra::sim
