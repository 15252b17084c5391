// The program's version text, fixed by the build: "<major>.<minor>.<patch>-<build>.<revision>".
#pragma once

namespace lumra {

const char* version_text();

}  // namespace lumra
