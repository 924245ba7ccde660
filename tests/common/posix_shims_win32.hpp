// The three POSIX calls the shared git fixtures make (mkdtemp, setenv,
// unsetenv; setenv also for a path's wide text), over the C runtime, for the fixtures' Windows build; forced into
// that build alone by tests/windows.cmake. Test-only. _putenv_s also changes
// the process's Windows environment, which the library and git read.
#pragma once

#include <direct.h>
#include <stdlib.h>

#include <cstring>
#include <string>

inline char* mkdtemp(char* tmpl) {
    if (::_mktemp_s(tmpl, std::strlen(tmpl) + 1) != 0 || ::_mkdir(tmpl) != 0) return nullptr;
    return tmpl;
}

inline int setenv(const char* name, const char* value, int /*overwrite*/) {
    return ::_putenv_s(name, value) == 0 ? 0 : -1;
}

// A path's native (wide) text, set as it is.
inline int setenv(const char* name, const wchar_t* value, int /*overwrite*/) {
    std::wstring wide_name;
    for (const char* c = name; *c != '\0'; ++c) wide_name += static_cast<wchar_t>(*c);  // ASCII names
    return ::_wputenv_s(wide_name.c_str(), value) == 0 ? 0 : -1;
}

// An empty value removes the variable.
inline int unsetenv(const char* name) { return ::_putenv_s(name, "") == 0 ? 0 : -1; }
