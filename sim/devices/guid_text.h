// GUIDs in the text form device interface paths carry: "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}".
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace lumra::sim {

std::string guid_to_text(const GUID& g);  // braces, lower case
std::optional<GUID> guid_from_text(const std::string& text);  // with or without braces, any case

}  // namespace lumra::sim
