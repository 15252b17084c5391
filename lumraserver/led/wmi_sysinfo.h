// System information (manufacturer, model, versions) read from WMI. Every query brings COM up
// on the calling thread and takes it down again.
#pragma once

#include <string>

#include "lumraserver/platform/string_convert.h"

// "sys_vendor", "product_name", "product_version", "bios_version", or a property name of
// Win32_ComputerSystem. 0 with the value, -1 on any failure (logged).
int get_sysinfo(const std::string& attribute, std::string& value);

// The text property of the instances of a class; the last instance wins, none leaves value as
// it was. 0 or -1.
int wmi_query_property(const std::string& wmi_namespace, const lumra::WString& property,
                       const std::string& class_name, std::string& value);
