// Types shared by the three exported classes.
#ifndef WCRASHHANDLER_WCRASHTYPES_H
#define WCRASHHANDLER_WCRASHTYPES_H

#include <functional>
#include <map>
#include <string>
#include <vector>

// std::less<std::string> compares byte-wise, which fixes the order of every key=value file,
// query string and form body.
typedef std::map<std::string, std::string> StringMap;
typedef std::vector<std::string>           StringList;
typedef std::function<void()>              CrashCallback;

#endif
