#pragma once

// Text at the Win32 API boundary: the agent keeps UTF-8 inside and speaks
// UTF-16 to the wide API. Windows only.
#ifdef _WIN32

#include <string>
#include <string_view>

namespace vantorel::platform {

// UTF-8 <-> UTF-16 for the wide Win32 API.
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);
// The system's text for a Win32 error code, without its line break, or "winapi error #N" when the
// system has none.
std::string Win32Message(unsigned long code);

}  // namespace vantorel::platform

#endif
