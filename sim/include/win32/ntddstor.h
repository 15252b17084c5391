// Storage class control codes and records; the user-mode declarations live in winioctl.h.
#pragma once

#include <winioctl.h>
