#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace vantorel::http {

// The Date field's value of `time`, as "Sun, 06 Nov 1994 08:49:37 GMT": English names and UTC
// whatever the process locale and time zone.
std::string FormatDate(std::time_t time);

// The Date value of the current second. It is formatted at most once per second per thread (each
// event loop is one thread, and servers date every answer); the text stays valid until the same
// thread asks again in a later second.
std::string_view DateNow();

}  // namespace vantorel::http
