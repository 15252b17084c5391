// The program's version text and product line, fixed by the build and shared with the
// client: "<major>.<minor>.<patch>-<build>.<revision>" and "Vantorix SE".
#pragma once

namespace lumra {

const char* version_text();

const char* product_line();

}  // namespace lumra
